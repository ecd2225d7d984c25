/*
 * Tests the launcher update channel reader, the settings snapshot, the polling channel watcher,
 * and the prepared update's JSON and currency check, all against real files in a scratch folder. A
 * shared cancel_generation counter ties them together. A snapshot records its value, and the
 * watcher and the currency check compare the live counter with it to tell whether the snapshot
 * went stale. Reads go through a SettingsFileReader and waits through a Sleeper, so the tests can
 * count reads and step the watcher's passes deterministically.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "config/native_context.h"
#include "support/update_signing.h"
#include "update/launcher_update_state.h"
#include "update/prepared_update.h"
#include "update/settings.h"

namespace fs = std::filesystem;

namespace myrelbrook::update {
namespace {

namespace t = myrelbrook::testing;

const std::string kReadError = "Не удалось прочитать настройки обновлений: ";
const std::string kInvalid = "Некорректные настройки обновлений";
const std::string kBadChannel = "Некорректный канал обновлений лаунчера";
const std::string kUnknown = "Неизвестный канал обновлений лаунчера";

// Only a missing file, a missing key, or exactly stable or beta give stable; beta is returned as
// stable too. A null or non-string value, any other string, and text that is not one JSON object
// each give their own error. Syntax errors append the parser message after a colon; a valid
// non-object does not. Trailing whitespace is allowed, any other trailing text is not.
TEST(UpdateChannel, Table) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::string want;                    // "stable" or an error
  };
  const Case cases[] = {
      {std::nullopt, "stable"},
      {"{}", "stable"},
      {R"({"other":1})", "stable"},
      {R"({"launcherUpdateChannel":"stable"})", "stable"},
      {R"({"launcherUpdateChannel":"beta"})", "stable"},
      {R"({"launcherUpdateChannel":null})", kBadChannel},
      {R"({"launcherUpdateChannel":1})", kBadChannel},
      {R"({"launcherUpdateChannel":""})", kUnknown},
      {R"({"launcherUpdateChannel":"Stable"})", kUnknown},
      {R"({"launcherUpdateChannel":"Beta"})", kUnknown},
      {R"({"launcherUpdateChannel":" stable"})", kUnknown},
      {R"({"launcherUpdateChannel":"nightly"})", kUnknown},
      {"\xEF\xBB\xBF{}", kInvalid + ": expected value at line 1 column 1"},
      {"", kInvalid + ": EOF while parsing a value at line 1 column 0"},
      {"{}\n\n\r\n \t", "stable"},
      {"{}\nx", kInvalid + ": trailing characters at line 2 column 1"},
      {"[]", kInvalid},
      {"\"stable\"", kInvalid},
      {"null", kInvalid},
      {"7", kInvalid},
  };
  t::ScratchDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir.path() / "settings.json";
    // Removing first makes the no-file row a real absence instead of the previous row's content.
    fs::remove(path);
    if (c.content) t::write_file(path, *c.content);
    auto got = read_update_channel(path);
    EXPECT_EQ(got.ok() ? *got : got.error(), c.want) << (c.content ? *c.content : "<none>");
  }
  // A missing parent folder also counts as no file, while a directory at the path is a read error
  // with the prefix.
  auto no_folder = read_update_channel(dir.path() / "missing" / "settings.json");
  ASSERT_TRUE(no_folder.ok());
  EXPECT_EQ(*no_folder, "stable");
  fs::create_directory(dir.path() / "dir.json");
  auto is_dir = read_update_channel(dir.path() / "dir.json");
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error(), kReadError + "Is a directory (os error 21)");
}

// data_dir points at the scratch folder, so settings() is the path load_update_settings reads.
struct Fixture {
  t::ScratchDir dir;
  config::NativeContext context;
  update::LauncherUpdateState state{nullptr};
  Fixture() { context.data_dir = dir.path(); }
  fs::path settings() const { return dir.path() / "settings.json"; }
};

// The reader bumps the counter from 0 to 1 and the snapshot records 1, so the generation is taken
// after the read; the snapshot also shares the very counter pointer. When data_dir holds an error,
// that error is returned before any read happens.
TEST(UpdateSettingsSnapshot, CancelDuringReadIsInTheSnapshot) {
  Fixture f;
  SettingsFileReader reader = [&](const fs::path& path) {
    f.state.cancel_generation->fetch_add(1);
    return platform::read_whole_file(path);
  };
  auto snapshot = load_update_settings(f.context, f.state, reader);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(snapshot->channel, "stable");
  EXPECT_EQ(snapshot->generation, 1u);
  EXPECT_EQ(snapshot->settings_path, f.settings());
  EXPECT_EQ(snapshot->cancel_generation, f.state.cancel_generation);

  f.context.data_dir = Error{"no data folder"};
  int reads = 0;
  auto failed = load_update_settings(f.context, f.state, [&](const fs::path& p) {
    ++reads;
    return platform::read_whole_file(p);
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no data folder");
  EXPECT_EQ(reads, 0);
}

// Sleeps by running a step between passes; stops after `limit` sleeps.
struct FakeSleeper {
  std::function<void(int)> between;
  int sleeps = 0;
  int limit = 50;
  Sleeper sleeper() {
    // Returns false, ending the watch, once stopped or after limit sleeps. between(n) runs with
    // the count of earlier sleeps, so tests change the file or counter between passes. Every wait
    // must ask for 250 ms.
    return [this](std::chrono::milliseconds delay, std::stop_token stop) {
      EXPECT_EQ(delay, std::chrono::milliseconds(250));
      if (stop.stop_requested() || sleeps >= limit) return false;
      if (between) between(sleeps);
      ++sleeps;
      return !stop.stop_requested();
    };
  }
};

TEST(UpdateChannelWatcher, Outcomes) {
  Fixture f;
  t::write_file(f.settings(), R"({"launcherUpdateChannel":"stable"})");
  auto snapshot = load_update_settings(f.context, f.state);
  ASSERT_TRUE(snapshot.ok());
  int reads = 0;
  SettingsFileReader counting = [&](const fs::path& p) {
    ++reads;
    return platform::read_whole_file(p);
  };

  // A cancel after two passes: the next pass ends it without reading.
  FakeSleeper cancel{[&](int n) {
    if (n == 1) f.state.cancel_generation->fetch_add(1);
  }};
  auto cancelled = watch_update_channel(*snapshot, {}, WatchTiming{}, cancel.sleeper(), counting);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, WatchEnd::stale);
  EXPECT_EQ(reads, 2);
  // Puts the counter back to the snapshot's generation so the following watches do not start
  // stale.
  f.state.cancel_generation->store(snapshot->generation);

  // Flips between stable and beta never end it; the stop does.
  FakeSleeper flips{[&](int n) {
    t::write_file(f.settings(), n % 2 ? R"({"launcherUpdateChannel":"stable"})" : R"({"launcherUpdateChannel":"beta"})");
  }};
  // With limit 6 the seventh sleep returns false, so the watch ends as stopped after six sleeps
  // despite the channel flipping.
  flips.limit = 6;
  auto flipped = watch_update_channel(*snapshot, {}, WatchTiming{}, flips.sleeper(), counting);
  ASSERT_TRUE(flipped.ok());
  EXPECT_EQ(*flipped, WatchEnd::stopped);
  EXPECT_EQ(flips.sleeps, 6);

  // A deleted file reads as stable; an invalid one ends it with the settings text.
  FakeSleeper breaks{[&](int n) {
    // The file is deleted during the first sleep and broken during the third. The pass after the
    // third sleep reads the invalid file and the watch returns its error, leaving sleeps at 3.
    if (n == 0) fs::remove(f.settings());
    if (n == 2) t::write_file(f.settings(), "{");
  }};
  auto broken = watch_update_channel(*snapshot, {}, WatchTiming{}, breaks.sleeper(), counting);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), kInvalid + ": EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(breaks.sleeps, 3);

  // A stop token ends the real sleeper too.
  t::write_file(f.settings(), "{}");
  std::stop_source source;
  source.request_stop();
  // With the default sleeper, an already stopped token ends the watch as stopped.
  // sleep_unless_stopped returns false for a stopped token even with a 10-second delay, and true
  // after a short wait on a token that can never stop.
  auto stopped = watch_update_channel(*snapshot, source.get_token());
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(*stopped, WatchEnd::stopped);
  EXPECT_FALSE(sleep_unless_stopped(std::chrono::milliseconds(10000), source.get_token()));
  EXPECT_TRUE(sleep_unless_stopped(std::chrono::milliseconds(1), std::stop_token{}));
}

// make builds a PreparedUpdate for version 0.6.3 with a fresh temp download under cache, signed
// for the given channel and generation. snapshot builds settings that share the fixture's live
// counter.
class Prepared : public ::testing::Test {
 protected:
  PreparedUpdate make(std::string channel, std::uint64_t generation) {
    auto download = create_update_temp_file(f_.dir.path() / "cache");
    EXPECT_TRUE(download.ok());
    UpdateRelease release;
    release.version = "0.6.3";
    return PreparedUpdate(std::move(release), std::move(download).value(),
                          SignedRelease{std::move(channel), "launcher-v0.6.3:1", std::string(64, 'a'), 1},
                          "key", generation);
  }
  UpdateSettings snapshot(std::string channel, std::uint64_t generation) {
    return UpdateSettings{std::move(channel), f_.settings(), f_.state.cancel_generation, generation};
  }
  Fixture f_;
};

// Keys come out in alphabetical order and dump() adds no spaces; channel and releaseId come from
// the signed release.
TEST_F(Prepared, AnswerIsCompactJsonWithSortedKeys) {
  auto update = make("stable", 0);
  EXPECT_EQ(prepared_update_json(update).dump(),
            R"({"available":true,"channel":"stable","downloaded":true,"releaseId":"launcher-v0.6.3:1","version":"0.6.3"})");
}

// The channel, the generation and the live counter are each compared first, and any mismatch gives
// false without reading. Only when all three match is settings.json read once. Then any channel
// the reader accepts, a missing file included, makes the update current, while settings errors are
// returned as they are.
TEST_F(Prepared, CurrencyTestsInOrder) {
  auto update = make("stable", 3);
  f_.state.cancel_generation->store(3);
  int reads = 0;
  auto counting = [&](const fs::path& p) {
    ++reads;
    return platform::read_whole_file(p);
  };
  struct Case {
    std::string channel;
    std::uint64_t generation;
    std::uint64_t counter;
    std::optional<std::string> file;
    std::string want;
    int reads;
  };
  const Case cases[] = {
      {"beta", 3, 3, "{}", "false", 0},
      {"stable", 2, 3, "{}", "false", 0},
      {"stable", 3, 4, "{}", "false", 0},
      {"stable", 3, 3, std::nullopt, "true", 1},
      {"stable", 3, 3, R"({"launcherUpdateChannel":"beta"})", "true", 1},
      {"stable", 3, 3, "{", kInvalid + ": EOF while parsing an object at line 1 column 1", 1},
      {"stable", 3, 3, R"({"launcherUpdateChannel":"x"})", kUnknown, 1},
  };
  for (const auto& c : cases) {
    reads = 0;
    // Setting the counter per row tests one update with generation 3 against both a matching and a
    // moved-on counter.
    f_.state.cancel_generation->store(c.counter);
    fs::remove(f_.settings());
    if (c.file) t::write_file(f_.settings(), *c.file);
    auto got = prepared_update_is_current(update, snapshot(c.channel, c.generation), counting);
    EXPECT_EQ(got.ok() ? (*got ? "true" : "false") : got.error(), c.want) << c.channel << c.generation << c.counter;
    EXPECT_EQ(reads, c.reads);
  }
}

// Once both the moved-from update and the optional holding it are destroyed, the downloaded file
// and its folder no longer exist.
TEST_F(Prepared, DropDeletesTheDownload) {
  fs::path file, dir;
  {
    auto update = make("stable", 0);
    file = update.download.file_path();
    dir = update.download.dir();
    std::optional<PreparedUpdate> slot;
    slot.emplace(std::move(update));
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace myrelbrook::update
