/*
 * Tests the preparation of a launcher data folder in two uses. In installed use, a missing folder
 * beside the legacy one is filled by copying legacy data into a temporary folder and renaming it
 * into place. In portable use, data is copied into a staging folder and merged entry by entry into
 * the data folder under an exclusive lock file, whose length set to 1 marks the merge done.
 * FailingFs and RecordingFs wrap the real file system to inject failures and record the order of
 * syncs. Further tests cover thread and process races and leftover cleanup.
 */
#include "shell/data/data_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "support/temp_tree.h"

using namespace myrelbrook;
using namespace myrelbrook::shell;
namespace fs = std::filesystem;
using json = nlohmann::json;
using test::count_prefixed;
using test::read_file;
using test::snapshot;
using test::ScratchDir;
using test::write_file;

// environ is handed to posix_spawn so each helper process inherits the test's environment.
extern char** environ;

namespace {

// Expected error prefixes, compared as exact text in the tests below.
const std::string kSpecialText = "Не удалось перенести специальный файл ";
const std::string kExpectedFolderText = "Ожидался прежний каталог данных: ";

// Fails chosen operations; everything else goes to the real file system.
class FailingFs : public platform::PosixFileSystem {
 public:
  // Each hook, when set, runs before the real call; an error it returns is returned in place of
  // the real call, while a success lets the real call go ahead.
  std::function<Status(const fs::path&, const fs::path&)> on_rename;
  std::function<Status()> on_write;
  std::function<Status(const fs::path&)> on_remove_all;

  Status rename_no_replace(const fs::path& from, const fs::path& to) override {
    if (on_rename) {
      if (auto s = on_rename(from, to); !s) return s;
    }
    return PosixFileSystem::rename_no_replace(from, to);
  }
  Status write_file_atomic(const fs::path& dir, const fs::path& target, const std::string& content) override {
    if (on_write) {
      if (auto s = on_write(); !s) return s;
    }
    return PosixFileSystem::write_file_atomic(dir, target, content);
  }
  Status remove_all(const fs::path& p) override {
    if (on_remove_all) {
      if (auto s = on_remove_all(p); !s) return s;
    }
    return PosixFileSystem::remove_all(p);
  }
};

// The lock file's length is read as the merge mark: 0 means not merged and 1 means merged. 99 is
// returned on any error, such as a missing file, so it never equals either.
std::uint64_t lock_length(const fs::path& data) {
  std::error_code ec;
  auto size = fs::file_size(data / kLockFileName, ec);
  return ec ? 99 : size;
}

// nlohmann's parse throws on text that is not JSON, which fails the test that called it.
json settings_of(const fs::path& folder) { return json::parse(read_file(folder / kSettingsName)); }

class DataDirTest : public ::testing::Test {
 protected:
  // root is a fresh scratch folder for each test; legacy and installed sit side by side under
  // roaming, while portable lies outside it.
  void SetUp() override {
    roaming = root / "roaming";
    legacy = roaming / kOldIdentifier;
    portable = root / "portable";
    installed = roaming / kCurrentIdentifier;
  }

  // A legacy folder whose settings point into itself.
  void make_legacy() {
    // gameRoot and javaPath point inside the legacy folder, so the tests can check which of them a
    // copy rewrites; other must come through unchanged.
    write_file(legacy / kSettingsName,
               json{{"gameRoot", (legacy / "instances").string()},
                    {"javaPath", (legacy / "jre/bin/java").string()},
                    {"other", {1, 2.5, "x"}}}
                   .dump());
    write_file(legacy / "instances/build/a.txt", "game data");
    write_file(legacy / "jre/bin/java", "#!java");
    fs::permissions(legacy / "jre/bin/java", fs::perms(0755));
    // A dot file and an empty folder are part of the legacy content that the copies are compared
    // against.
    write_file(legacy / ".hidden", "hidden");
    fs::create_directories(legacy / "empty-dir");
  }

  ScratchDir root;
  fs::path roaming, legacy, portable, installed;
};

// Legacy snapshot without its settings, which the copy rewrites.
std::map<std::string, std::string> without_settings(std::map<std::string, std::string> s) {
  // The settings are left out of the comparison because the copy rewrites them.
  s.erase(kSettingsName);
  return s;
}

}  // namespace

TEST_F(DataDirTest, FindLegacyDataDir) {
  fs::create_directories(roaming / "dir");
  fs::create_directories(root / "target");
  // A symlink to a folder is found just like a real folder; a plain file or a missing name is not.
  fs::create_symlink(root / "target", roaming / "link");
  write_file(roaming / "file", "x");
  fs::create_directories(roaming / "self");
  struct Case {
    const char* name;
    fs::path data_dir;
    bool found;
  };
  // The last two cases pass the candidate itself as the data folder, spelled with a trailing slash
  // and with a ./ segment; it must not be reported as its own legacy folder.
  const Case cases[] = {
      {"dir", portable, true},
      {"link", portable, true},
      {"file", portable, false},
      {"missing", portable, false},
      {"self", roaming / "self/", false},
      {"self", roaming / "./self", false},
  };
  for (const auto& c : cases) {
    auto found = find_legacy_data_dir(c.data_dir, roaming, c.name);
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    if (found) {
      // The result is the candidate's path under roaming, not the symlink's target.
      EXPECT_EQ(*found, roaming / c.name);
    }
  }
}

// --- installed use ---------------------------------------------------------

TEST_F(DataDirTest, InstalledPresentDoesNothing) {
  make_legacy();
  write_file(installed / "mine.txt", "mine");
  auto before = snapshot(installed);
  // An existing installed folder is left exactly as it was, even when a legacy folder is present.
  ASSERT_TRUE(prepare_data_dir(installed, false, kCurrentIdentifier, legacy).ok());
  EXPECT_EQ(snapshot(installed), before);
}

TEST_F(DataDirTest, InstalledAbsentWithoutLegacyIsCreatedEmpty) {
  // A trailing separator on the path must not stop the folder from being created.
  ASSERT_TRUE(prepare_data_dir(installed / "", false, kCurrentIdentifier, std::nullopt).ok());
  EXPECT_TRUE(fs::is_directory(installed));
  EXPECT_TRUE(fs::is_empty(installed));
}

TEST_F(DataDirTest, InstalledAbsentWithLegacyIsCopied) {
  make_legacy();
  auto legacy_before = snapshot(legacy);
  auto settings_before = read_file(legacy / kSettingsName);
  ASSERT_TRUE(prepare_data_dir(installed, false, kCurrentIdentifier, legacy).ok());
  EXPECT_EQ(snapshot(legacy), legacy_before);
  EXPECT_EQ(without_settings(snapshot(installed)), without_settings(legacy_before));
  auto s = settings_of(installed);
  // gameRoot pointed into the legacy folder, so it now follows the copy.
  EXPECT_EQ(s["gameRoot"], (installed / "instances").string());
  EXPECT_EQ(s["javaPath"], (legacy / "jre/bin/java").string());  // installed use keeps it
  EXPECT_EQ(s["other"], json({1, 2.5, "x"}));
  // No temporary folder may be left beside the result.
  EXPECT_EQ(count_prefixed(roaming, kTempPrefix), 0);
}

// --- portable use ----------------------------------------------------------

TEST_F(DataDirTest, PortableNotMigratedIsMigratedAndMerged) {
  make_legacy();
  auto legacy_before = snapshot(legacy);
  ASSERT_TRUE(prepare_data_dir(portable, true, kCurrentIdentifier, legacy).ok());
  EXPECT_EQ(snapshot(legacy), legacy_before);
  auto after = snapshot(portable);
  // Only the portable folder gets the lock file, so it is dropped before comparing with the legacy
  // snapshot.
  after.erase(kLockFileName);
  EXPECT_EQ(without_settings(after), without_settings(legacy_before));
  auto s = settings_of(portable);
  EXPECT_EQ(s["gameRoot"], (portable / "instances").string());
  // Unlike installed use, portable use rewrites javaPath into the new folder as well.
  EXPECT_EQ(s["javaPath"], (portable / "jre/bin/java").string());
  EXPECT_EQ(lock_length(portable), 1u);
  EXPECT_EQ(count_prefixed(portable, ".launcher-migration"), 0);

  // Merged stays merged, even without settings and game folder.
  fs::remove(portable / kSettingsName);
  fs::remove_all(portable / "instances");
  // With the mark at 1, this run neither copies the legacy data again nor recreates what was
  // removed.
  ASSERT_TRUE(prepare_data_dir(portable, true, kCurrentIdentifier, legacy).ok());
  EXPECT_FALSE(fs::exists(portable / kSettingsName));
  EXPECT_FALSE(fs::exists(portable / "instances"));
  EXPECT_EQ(lock_length(portable), 1u);
}

TEST_F(DataDirTest, PortableStagedOrNestedIsMerged) {
  // Both a staging folder and a nested folder named after the current identifier are merged into
  // the data folder.
  for (std::string folder : {std::string(kStagingName), std::string(kCurrentIdentifier)}) {
    ScratchDir t;
    fs::path data = t / "p";
    fs::path src = data / folder;
    write_file(src / "x.txt", "x");
    write_file(src / ".hidden", "h");
    write_file(src / kSettingsName,
               json{{"gameRoot", "/custom/games"}, {"javaPath", (src / "jre/java").string()}}.dump());
    // No legacy folder any more: the staged data is still merged.
    ASSERT_TRUE(prepare_data_dir(data, true, kCurrentIdentifier, std::nullopt).ok()) << folder;
    // The source folder must be gone after the merge.
    EXPECT_FALSE(fs::exists(src)) << folder;
    EXPECT_EQ(read_file(data / "x.txt"), "x");
    EXPECT_EQ(read_file(data / ".hidden"), "h");
    auto s = settings_of(data);
    EXPECT_EQ(s["gameRoot"], (data / "instances").string());
    EXPECT_EQ(s["javaPath"], (data / "jre/java").string());
    EXPECT_EQ(lock_length(data), 1u);
  }
}

TEST_F(DataDirTest, PortableWithExistingDataIsLeftAlone) {
  make_legacy();
  // Either an existing settings file or an existing instances folder counts as data that is
  // already there.
  for (std::string existing : {"settings", "instances"}) {
    ScratchDir t;
    fs::path data = t / "p";
    if (existing == "settings") write_file(data / kSettingsName, "{}");
    else fs::create_directories(data / "instances");
    auto before = snapshot(data);
    ASSERT_TRUE(prepare_data_dir(data, true, kCurrentIdentifier, legacy).ok());
    auto after = snapshot(data);
    after.erase(kLockFileName);
    EXPECT_EQ(after, before) << existing;
    // The lock file is created, but it stays at length 0 because nothing was merged.
    EXPECT_EQ(lock_length(data), 0u);
  }
}

// --- errors ----------------------------------------------------------------

TEST_F(DataDirTest, NamesakeStopsTheMergeBeforeAnythingMoves) {
  fs::path staging = portable / kStagingName;
  write_file(staging / "a.txt", "a");
  // Braces in a name check that paths reach the error text as literal text.
  write_file(staging / "b{}.txt", "new b");
  write_file(staging / "c.txt", "c");
  write_file(portable / "b{}.txt", "old b");
  auto before = snapshot(portable);
  // Namesakes are checked for every staged entry before the first move, so a.txt stays staged too
  // and the snapshot is unchanged.
  auto s = prepare_data_dir(portable, true, kCurrentIdentifier, std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Не удалось перенести " + (staging / "b{}.txt").string() +
                           ": в каталоге установки уже есть " + (portable / "b{}.txt").string());
  auto after = snapshot(portable);
  before.erase(kLockFileName);
  after.erase(kLockFileName);
  EXPECT_EQ(after, before);
  EXPECT_EQ(lock_length(portable), 0u);
}

TEST_F(DataDirTest, StagingOrNestedMustBeAPlainFolder) {
  fs::create_directories(root / "elsewhere");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"link", [&](const fs::path& p) { fs::create_symlink(root / "elsewhere", p); }},
      {"file", [&](const fs::path& p) { write_file(p, "x"); }},
  };
  for (const auto& c : cases) {
    for (std::string name : {std::string(kStagingName), std::string(kCurrentIdentifier)}) {
      ScratchDir t;
      fs::path data = t / "p";
      fs::create_directories(data);
      c.make(data / name);
      auto s = prepare_data_dir(data, true, kCurrentIdentifier, std::nullopt);
      ASSERT_FALSE(s.ok()) << c.what << " " << name;
      EXPECT_EQ(s.error(), kExpectedFolderText + (data / name).string());
    }
  }
}

TEST_F(DataDirTest, TemporaryFolderInsideTheLegacyFolder) {
  make_legacy();
  auto before = snapshot(legacy);
  // migrate_data_dir is called directly with a target inside its source; it must refuse before
  // changing the source.
  auto s = migrate_data_dir(legacy / "inner", legacy, false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Выбранный каталог лаунчера находится внутри переносимой папки");
  EXPECT_EQ(snapshot(legacy), before);
}

TEST_F(DataDirTest, WorkFolderInsideTheGameFolder) {
  make_legacy();
  // The game folder holds the portable folder, where the work folder is made.
  write_file(legacy / kSettingsName, json{{"gameRoot", root.path().string()}}.dump());
  auto s = prepare_data_dir(portable, true, kCurrentIdentifier, legacy);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Выбранный каталог лаунчера находится внутри переносимой папки игры");
  // The refusal comes before any work folder is made and before the mark is set.
  EXPECT_EQ(count_prefixed(portable, ".launcher-migration"), 0);
  EXPECT_EQ(lock_length(portable), 0u);
}

TEST_F(DataDirTest, FailedMoveKeepsWhatMovedAndTheNextRunMergesTheRest) {
  fs::path staging = portable / kStagingName;
  for (auto name : {"a", "b", "c", "d"}) write_file(staging / name, name);
  FailingFs failing;
  int calls = 0;
  // Only the second rename fails, so exactly one entry has moved when the merge stops.
  failing.on_rename = [&](const fs::path&, const fs::path&) -> Status {
    return ++calls == 2 ? make_error("Injected failure") : Status{};
  };
  auto s = prepare_data_dir(portable, true, kCurrentIdentifier, std::nullopt, failing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Injected failure");
  int moved = 0;
  for (auto name : {"a", "b", "c", "d"}) moved += fs::exists(portable / name) ? 1 : 0;
  // Entries already moved stay where they are, and the mark stays at 0.
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(lock_length(portable), 0u);

  // A run on the real file system finds the staging folder still there and moves the remaining
  // entries.
  ASSERT_TRUE(prepare_data_dir(portable, true, kCurrentIdentifier, std::nullopt).ok());
  for (auto name : {"a", "b", "c", "d"}) EXPECT_EQ(read_file(portable / name), name);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(lock_length(portable), 1u);
}

TEST_F(DataDirTest, NamesakeAppearingDuringTheMergeIsNotOverwritten) {
  fs::path staging = portable / kStagingName;
  write_file(staging / "a", "a");
  write_file(staging / "b", "staged b");
  FailingFs racing;
  racing.on_rename = [&](const fs::path& from, const fs::path& to) -> Status {
    // Writing b's target just before the real rename plays another writer; rename_no_replace must
    // then fail rather than overwrite it.
    if (from.filename() == "b") write_file(to, "someone else's b");
    return {};
  };
  auto s = prepare_data_dir(portable, true, kCurrentIdentifier, std::nullopt, racing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(read_file(portable / "b"), "someone else's b");
  // The staged copy is kept, so neither version of b is lost.
  EXPECT_EQ(read_file(staging / "b"), "staged b");
}

TEST_F(DataDirTest, RacingInstalledMigrations) {
  make_legacy();
  auto legacy_before = snapshot(legacy);
  // Ten rounds of two threads released together through go raise the chance that the two
  // preparations overlap.
  for (int round = 0; round < 10; ++round) {
    fs::path dest = roaming / ("racing-" + std::to_string(round));
    std::atomic<int> ok{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (prepare_data_dir(dest, false, kCurrentIdentifier, legacy).ok()) ++ok;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    // Both racers must report success, and the result must be one complete, correctly rewritten
    // copy.
    EXPECT_EQ(ok.load(), 2);
    EXPECT_EQ(without_settings(snapshot(dest)), without_settings(legacy_before));
    EXPECT_EQ(settings_of(dest)["gameRoot"], (dest / "instances").string());
    EXPECT_EQ(count_prefixed(roaming, kTempPrefix), 0);
  }
  EXPECT_EQ(snapshot(legacy), legacy_before);
}

// --- special files ---------------------------------------------------------

TEST_F(DataDirTest, SpecialFilesAreRefused) {
  using Maker = std::function<bool(const fs::path&)>;
  const std::vector<std::pair<const char*, Maker>> kinds = {
      {"symlink", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); return true; }},
      {"dir-symlink", [](const fs::path& p) { fs::create_directory_symlink("/etc", p); return true; }},
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
      {"socket",
       [](const fs::path& p) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
         // bind creates the socket file at p; closing the descriptor afterwards leaves that file
         // in place.
         bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
         ::close(fd);
         return ok;
       }},
      {"device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0; }},
  };
  for (const auto& [kind, make] : kinds) {
    // The special file sits either inside the legacy folder or in a game folder outside it that
    // the settings point at.
    for (bool in_game_folder : {false, true}) {
      ScratchDir t;
      fs::path leg = t / "roaming" / kOldIdentifier;
      // The older release's game folder is carried over in both uses.
      fs::path games = t / "roaming" / kOlderIdentifier / "instances";
      write_file(leg / "plain.txt", "x");
      fs::path special;
      if (in_game_folder) {
        write_file(games / "ok.txt", "ok");
        fs::create_directories(games / "sub");
        special = games / "sub" / "special";
        write_file(leg / kSettingsName, json{{"gameRoot", games.string()}}.dump());
      } else {
        fs::create_directories(leg / "sub");
        special = leg / "sub" / "special";
      }
      // A socket path must fit sun_path; the temporary root is short enough.
      if (!make(special)) {
        if (std::string(kind) == "device") continue;  // not permitted here
        FAIL() << "cannot make " << kind;
      }
      fs::path data = t / "p";
      auto s = prepare_data_dir(data, true, kCurrentIdentifier, leg);
      ASSERT_FALSE(s.ok()) << kind;
      // The error names the special file through its canonical parent, so any symlinks in the
      // scratch path are resolved in the text.
      EXPECT_EQ(s.error(), kSpecialText + fs::canonical(special.parent_path()).string() + "/special") << kind;
      // A refusal leaves no work folder behind.
      EXPECT_EQ(count_prefixed(data, ".launcher-migration"), 0) << kind;

      fs::path dest = t / "roaming" / kCurrentIdentifier;
      s = prepare_data_dir(dest, false, kCurrentIdentifier, leg);
      ASSERT_FALSE(s.ok()) << kind;
      EXPECT_TRUE(s.error().starts_with(kSpecialText)) << kind;
      // In installed use the data folder is not created either, and no temporary folder is left
      // under roaming.
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_EQ(count_prefixed(t / "roaming", kTempPrefix), 0) << kind;
    }
  }
}

// --- settings --------------------------------------------------------------

TEST_F(DataDirTest, SettingsOfTheKnownGameFolders) {
  // Four combinations: installed or portable use, with the game folder either inside the legacy
  // folder or in the older release's sibling folder.
  for (bool portable_use : {false, true}) {
    for (bool sibling : {false, true}) {
      ScratchDir t;
      fs::path leg = t / "roaming" / kOldIdentifier;
      fs::path games = sibling ? t / "roaming" / kOlderIdentifier / "instances" : leg / "instances";
      write_file(games / "world/level.dat", "level");
      write_file(leg / kSettingsName,
                 json{{"gameRoot", games.string()}, {"javaPath", (leg / "jre/java").string()}, {"z", 1}}.dump());
      fs::path dest = portable_use ? t / "p" : t / "roaming" / kCurrentIdentifier;
      ASSERT_TRUE(prepare_data_dir(dest, portable_use, kCurrentIdentifier, leg).ok());
      EXPECT_EQ(read_file(dest / "instances/world/level.dat"), "level");
      auto s = settings_of(dest);
      EXPECT_EQ(s["gameRoot"], (dest / "instances").string());
      // javaPath is rewritten only in portable use.
      EXPECT_EQ(s["javaPath"], portable_use ? (dest / "jre/java").string() : (leg / "jre/java").string());
      EXPECT_EQ(s["z"], 1);
      // Pretty-printed with two blanks, keys sorted.
      EXPECT_EQ(read_file(dest / kSettingsName), s.dump(2));
      // gameRoot sorts first, so it is the first key right after the opening brace.
      EXPECT_TRUE(read_file(dest / kSettingsName).starts_with("{\n  \"gameRoot\": "));
    }
  }
}

// A game folder outside the known places is copied in portable use but only referred to in
// installed use; the original stays in both.
TEST_F(DataDirTest, CustomGameFolder) {
  for (bool portable_use : {false, true}) {
    ScratchDir t;
    fs::path leg = t / "roaming" / kOldIdentifier;
    fs::path custom = t / "custom games";
    write_file(custom / "w.dat", "w");
    const std::string text = json{{"gameRoot", custom.string()}, {"javaPath", (custom / "java").string()}}.dump();
    write_file(leg / kSettingsName, text);
    fs::path dest = portable_use ? t / "p" : t / "roaming" / kCurrentIdentifier;
    ASSERT_TRUE(prepare_data_dir(dest, portable_use, kCurrentIdentifier, leg).ok());
    EXPECT_EQ(read_file(custom / "w.dat"), "w");
    if (portable_use) {
      EXPECT_EQ(read_file(dest / "instances/w.dat"), "w");
      EXPECT_EQ(settings_of(dest)["gameRoot"], (dest / "instances").string());
      // A javaPath under the custom game folder follows it into dest/instances.
      EXPECT_EQ(settings_of(dest)["javaPath"], (dest / "instances/java").string());
    } else {
      // Installed use keeps the settings byte for byte and copies no game folder.
      EXPECT_EQ(read_file(dest / kSettingsName), text);
      EXPECT_FALSE(fs::exists(dest / "instances"));
    }
  }
}

TEST_F(DataDirTest, SettingsLeftByteForByte) {
  // A relative path, wrong types, a non-object, truncated JSON and an empty file: none gives an
  // absolute gameRoot string, so each must be copied unchanged.
  const std::string cases[] = {
      R"({"gameRoot": "relative/games", "javaPath": "/x"})",
      R"({"gameRoot": 12})",
      R"({"gameRoot": null})",
      R"(["gameRoot"])",
      R"({"gameRoot": "/x", )",
      "",
  };
  for (const auto& text : cases) {
    for (bool portable_use : {false, true}) {
      ScratchDir t;
      fs::path leg = t / "roaming" / kOldIdentifier;
      write_file(leg / kSettingsName, text);
      // The copy keeps them; in portable use the later merge resets gameRoot.
      fs::path dest = portable_use ? t / "p" / kStagingName : t / "roaming" / kCurrentIdentifier;
      ASSERT_TRUE(migrate_data_dir(dest, leg, portable_use).ok()) << text;
      EXPECT_EQ(read_file(dest / kSettingsName), text);
    }
  }
}

TEST_F(DataDirTest, GameRootMissingOrAlreadyTheNewRoot) {
  {
    // Installed: legacy/instances named but absent.
    ScratchDir t;
    fs::path leg = t / "roaming" / kOldIdentifier;
    write_file(leg / kSettingsName, json{{"gameRoot", (leg / "instances").string()}}.dump());
    fs::path dest = t / "roaming" / kCurrentIdentifier;
    ASSERT_TRUE(prepare_data_dir(dest, false, kCurrentIdentifier, leg).ok());
    // A game folder that is named but absent is not created, yet gameRoot still points at the new
    // place.
    EXPECT_FALSE(fs::exists(dest / "instances"));
    EXPECT_EQ(settings_of(dest)["gameRoot"], (dest / "instances").string());
  }
  {
    // Portable: gameRoot already names the staging folder's game folder.
    ScratchDir t;
    fs::path leg = t / "roaming" / kOldIdentifier;
    fs::path data = t / "p";
    // A gameRoot that already names the staged game folder is reset to data/instances, and nothing
    // is copied.
    write_file(leg / kSettingsName, json{{"gameRoot", (data / kStagingName / "instances").string()}}.dump());
    ASSERT_TRUE(prepare_data_dir(data, true, kCurrentIdentifier, leg).ok());
    EXPECT_FALSE(fs::exists(data / "instances"));
    EXPECT_EQ(settings_of(data)["gameRoot"], (data / "instances").string());
  }
}

TEST_F(DataDirTest, MergedSettingsAlreadyRightAreNotRewritten) {
  fs::path nested = portable / kCurrentIdentifier;
  // Compact text that already holds the final gameRoot; the merge must keep it exactly as it is.
  const std::string text = "{\"gameRoot\":\"" + (portable / "instances").string() + "\",\"javaPath\":\"/usr/bin/java\"}";
  write_file(nested / kSettingsName, text);
  struct stat before {};
  ASSERT_EQ(::stat((nested / kSettingsName).c_str(), &before), 0);
  ASSERT_TRUE(prepare_data_dir(portable, true, kCurrentIdentifier, std::nullopt).ok());
  struct stat after {};
  ASSERT_EQ(::stat((portable / kSettingsName).c_str(), &after), 0);
  EXPECT_EQ(read_file(portable / kSettingsName), text);
  // The same inode shows the settings file was only moved, not written again through a temporary.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(DataDirTest, FailedSettingsWriteKeepsTheOldFile) {
  fs::path nested = portable / kCurrentIdentifier;
  const std::string text = R"({"gameRoot": "/old"})";
  write_file(nested / kSettingsName, text);
  FailingFs failing;
  // Every atomic write fails, so the merged settings cannot be rewritten.
  failing.on_write = [] { return Status(make_error("Injected failure")); };
  auto s = prepare_data_dir(portable, true, kCurrentIdentifier, std::nullopt, failing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Injected failure");
  // The moved file keeps its old text, and the mark is not set.
  EXPECT_EQ(read_file(portable / kSettingsName), text);
  EXPECT_EQ(lock_length(portable), 0u);
}

TEST_F(DataDirTest, AtomicWriteFailureLeavesNoTemporaryFile) {
  fs::create_directories(portable);
  write_file(portable / kSettingsName, "old content");
  platform::PosixFileSystem real;

  // A write past the file-size limit fails half way.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // SIGXFSZ is ignored so that exceeding the limit returns EFBIG instead of killing the process;
  // the 4-byte limit makes the 100-byte write fail part way.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto s = real.write_file_atomic(portable, portable / kSettingsName, std::string(100, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  // The limit and the handler are restored before the checks, so a failed assertion cannot leave
  // them in place.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), platform::system_error_text(EFBIG));
  // The target keeps its old content after the failed write.
  EXPECT_EQ(read_file(portable / kSettingsName), "old content");

  // A rename onto a folder fails after the whole write.
  fs::create_directories(portable / "taken/inner");
  // Renaming onto a non-empty folder fails only after the temporary file has been written in full.
  s = real.write_file_atomic(portable, portable / "taken", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(fs::is_directory(portable / "taken/inner"));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(portable)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the two original entries are left, so neither failed write kept its temporary file.
  EXPECT_EQ(names, (std::vector<std::string>{kSettingsName, "taken"}));
}

TEST_F(DataDirTest, PathsThatAreNotTextAreNotWritten) {
  make_legacy();
  // \xff is not valid UTF-8, so the path cannot be written as text into the settings.
  fs::path data = root / "p\xff";
  auto s = prepare_data_dir(data, true, kCurrentIdentifier, legacy);
  ASSERT_FALSE(s.ok());
  // The error shows the bad byte as the replacement character U+FFFD and names the staged game
  // folder path.
  EXPECT_EQ(s.error(), "Путь не является текстом Unicode: " + (root / "p\xEF\xBF\xBD" / kStagingName / "instances").string());
  EXPECT_EQ(snapshot(data).size(), 1u);  // the lock file only
  EXPECT_EQ(lock_length(data), 0u);

  // A nested folder is not moved either.
  fs::path data2 = root / "q\xfe";
  write_file(data2 / kCurrentIdentifier / kSettingsName, R"({"gameRoot": "/g"})");
  write_file(data2 / kCurrentIdentifier / "a.txt", "a");
  auto before = snapshot(data2 / kCurrentIdentifier);
  s = prepare_data_dir(data2, true, kCurrentIdentifier, std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("Путь не является текстом Unicode: ")) << s.error();
  // The check runs before the nested folder is merged, so its content stays whole and nothing
  // reaches the data folder.
  EXPECT_EQ(snapshot(data2 / kCurrentIdentifier), before);
  EXPECT_FALSE(fs::exists(data2 / "a.txt"));
}

// --- two processes ---------------------------------------------------------

namespace {

// argv needs writable char pointers, so the arguments are copied first and the list ends with
// nullptr; -1 is returned when posix_spawn fails.
pid_t spawn_helper(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string helper = MYRELBROOK_PREPARE_HELPER;
  argv.push_back(helper.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Exit code, or -1 when the child had to be killed after the limit.
int wait_child(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // Polls every 10 ms with WNOHANG until the child exits or the limit passes; a child ended by a
  // signal also gives -1.
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Blocked requests in /proc/locks carry "-> FLOCK"; the blanks around the pid keep it from
// matching inside a longer number.
bool waits_for_flock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string needle = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line)) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST_F(DataDirTest, SecondProcessWaitsForTheLockAndThenDoesNothing) {
  make_legacy();
  fs::path staging = portable / kStagingName;
  write_file(staging / "a", "a");
  write_file(staging / "b", "b");
  // The test takes the exclusive lock itself, so the helper has to block on it.
  auto lock = platform::real_file_system().open_lock_file(portable / kLockFileName);
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE((*lock)->lock_exclusive().ok());

  // The helper gets the same inputs this test passes to prepare_data_dir, in that order.
  pid_t child = spawn_helper({portable.string(), "1", kCurrentIdentifier, legacy.string()});
  ASSERT_GT(child, 0);
  bool waiting = false;
  // Up to 1000 checks 10 ms apart, about ten seconds, for the child to appear as blocked.
  for (int i = 0; i < 1000 && !waiting; ++i) {
    waiting = waits_for_flock(child);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(fs::exists(staging));  // the child has not touched anything

  // The test finishes the merge under its own lock, so once the child gets the lock it sees the
  // mark and skips the legacy copy.
  ASSERT_TRUE(merge_into_data_dir(staging, portable, **lock).ok());
  lock->reset();  // closing releases the lock
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_EQ(read_file(portable / "a"), "a");
  EXPECT_FALSE(fs::exists(portable / kSettingsName));  // no legacy migration after the merge
  EXPECT_EQ(lock_length(portable), 1u);
}

TEST_F(DataDirTest, TwoProcessesRacingOnOneStagedFolder) {
  // Eight rounds of two helper processes racing on one staging folder of 20 files.
  for (int round = 0; round < 8; ++round) {
    ScratchDir t;
    fs::path data = t / "p";
    for (int i = 0; i < 20; ++i) write_file(data / kStagingName / ("f" + std::to_string(i)), std::to_string(i));
    pid_t a = spawn_helper({data.string(), "1", kCurrentIdentifier});
    pid_t b = spawn_helper({data.string(), "1", kCurrentIdentifier});
    EXPECT_EQ(wait_child(a), 0);
    EXPECT_EQ(wait_child(b), 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(read_file(data / ("f" + std::to_string(i))), std::to_string(i));
    EXPECT_FALSE(fs::exists(data / kStagingName));
    EXPECT_EQ(lock_length(data), 1u);
    // 20 merged files plus the lock file, and nothing else.
    EXPECT_EQ(snapshot(data).size(), 21u);
  }
}

// --- leftovers of killed runs ----------------------------------------------

TEST_F(DataDirTest, AbandonedTemporariesAreRemovedUnderTheLock) {
  // Abandoned names are the temp prefix plus six letters or digits; a settings temporary is a dot,
  // the settings name, a dot and six such characters.
  const std::string temp_a = std::string(kTempPrefix) + "a1B2c3";
  const std::string temp_b = std::string(kTempPrefix) + "ZZZZZZ";
  const std::string settings_temp = std::string(".") + kSettingsName + ".Qx9w0E";
  struct Case {
    const char* what;
    std::vector<std::string> abandoned;                   // made as folders with content, or files
    std::function<void(const fs::path&)> make_kept;       // what must stay as it is
    bool staged = false;                                  // a staging folder is merged instead
    bool removal_fails = false;                           // the first removal fails
  };
  const Case cases[] = {
      {"one temporary folder", {temp_a}, {}},
      {"two temporary folders", {temp_a, temp_b}, {}},
      {"a settings temporary", {settings_temp}, {}},
      {"a staging folder", {temp_a},
       [](const fs::path& data) { write_file(data / kStagingName / "staged.txt", "staged"); }, true},
      {"similar names",
       {},
       [&](const fs::path& data) {
         // Five or seven characters, an underscore or a dot among them, a missing dash and a
         // missing leading dot all fail to match, so these are kept.
         const std::string folders[] = {std::string(kTempPrefix) + "abc12", std::string(kTempPrefix) + "abc1234",
                                        std::string(kTempPrefix) + "ab_12c", std::string(kTempPrefix) + "ab.12c",
                                        ".launcher-migrationabc123", "launcher-migration-abc123"};
         for (const auto& name : folders) {
           write_file(data / name / "keep.txt", name);
         }
         const std::string files[] = {".settings.json.abc12", ".settings.json.abc123.bak", "settings.json.abc123",
                                      ".settings.jsonabc123"};
         for (const auto& name : files) {
           write_file(data / name, name);
         }
         // The right names, but not what a run could have left there.
         write_file(data / (std::string(kTempPrefix) + "File00"), "a file");
         fs::create_directories(data / (std::string(".") + kSettingsName + ".Dir000"));
         fs::create_directories(data.parent_path() / "outside");
         write_file(data.parent_path() / "outside/kept.txt", "outside");
         fs::create_directory_symlink(data.parent_path() / "outside", data / (std::string(kTempPrefix) + "Link00"));
         // Not directly in the data folder.
         write_file(data / "sub" / (std::string(kTempPrefix) + "abc123") / "keep.txt", "deeper");
       }},
      {"a temporary folder that cannot be removed", {temp_a, temp_b}, {}, false, true},
  };
  for (const auto& c : cases) {
    ScratchDir t;
    fs::path leg = t / "roaming" / kOldIdentifier;
    write_file(leg / "world.dat", "world");
    fs::path data = t / "p";
    for (const auto& name : c.abandoned) {
      if (name == settings_temp) {
        // A half-written settings temporary, as a write that was cut short would leave it.
        write_file(data / name, "{\"half\":");
      } else {
        write_file(data / name / "instances/w/level.dat", "copy");
        ::chmod((data / name / "instances").c_str(), 0500);  // remove_all copes with this
      }
    }
    if (c.make_kept) c.make_kept(data);
    auto kept_before = snapshot(data);
    for (const auto& name : c.abandoned) {
      // Abandoned entries are expected to be gone, so they are dropped from the expected snapshot.
      std::erase_if(kept_before, [&](const auto& kv) { return kv.first.starts_with(name); });
    }
    if (c.staged) std::erase_if(kept_before, [](const auto& kv) { return kv.first.starts_with(kStagingName); });

    FailingFs failing;
    std::optional<fs::path> refused;
    // When removal_fails is set, only the first remove_all fails; refused records which path that
    // was.
    failing.on_remove_all = [&](const fs::path& p) -> Status {
      if (!c.removal_fails || refused) return {};
      refused = p;
      return make_error("Injected failure");
    };
    std::vector<std::string> log;
    // The last argument collects log lines; only a refused removal should write one.
    auto s = prepare_data_dir(data, true, kCurrentIdentifier, leg, failing,
                              [&](const std::string& line) { log.push_back(line); });
    // A failed cleanup must not fail the preparation itself.
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.error();

    auto after = snapshot(data);
    for (const auto& name : c.abandoned) {
      bool present = fs::exists(data / name);
      // Each abandoned entry must be gone, except the one whose removal was refused.
      EXPECT_EQ(present, refused && *refused == data / name) << c.what << " " << name;
      if (present) std::erase_if(after, [&](const auto& kv) { return kv.first.starts_with(name); });
    }
    // The migration went on: the legacy file, or the staged one, is in place.
    if (c.staged) {
      EXPECT_EQ(read_file(data / "staged.txt"), "staged") << c.what;
      // With a staging folder to merge, the legacy data is not copied.
      EXPECT_FALSE(fs::exists(data / "world.dat")) << c.what;
      after.erase("staged.txt");
    } else {
      EXPECT_EQ(read_file(data / "world.dat"), "world") << c.what;
      after.erase("world.dat");
    }
    EXPECT_EQ(lock_length(data), 1u) << c.what;
    after.erase(kLockFileName);
    kept_before.erase(kLockFileName);
    EXPECT_EQ(after, kept_before) << c.what;
    if (refused) {
      EXPECT_EQ(log, std::vector<std::string>{"Cannot remove the leftover of an earlier migration " + refused->string() +
                                              ": Injected failure"})
          << c.what;
    } else {
      EXPECT_TRUE(log.empty()) << c.what;
    }
  }
}

TEST_F(DataDirTest, LeftoversBesideAnInstalledDataDirectoryAreNotTouched) {
  // Installed use takes no lock: another launcher may be copying into them.
  make_legacy();
  const fs::path other = roaming / (std::string(kTempPrefix) + "a1B2c3");
  write_file(other / "x", "x");
  ASSERT_TRUE(prepare_data_dir(installed, false, kCurrentIdentifier, legacy).ok());
  EXPECT_EQ(read_file(other / "x"), "x");
  // The other launcher's folder stays as the only prefixed entry, and the copy's own temporary is
  // gone.
  EXPECT_EQ(count_prefixed(roaming, kTempPrefix), 1);
}

// --- durability --------------------------------------------------------------

namespace {

// Records the steps that decide what a crash of the machine leaves, and fails
// the n-th sync (1-based; 0: none) with EIO.
class RecordingFs : public platform::PosixFileSystem {
 public:
  // steps is the readable trace the tests compare; fail_sync counts syncs of all three kinds
  // together.
  RecordingFs(fs::path root, int fail_sync) : root_(std::move(root)), fail_sync_(fail_sync) {}
  std::vector<std::string> steps;

  Status sync_tree(const fs::path& dir) override {
    return sync("sync tree " + name(dir), [&] { return PosixFileSystem::sync_tree(dir); });
  }
  Status sync_directory(const fs::path& dir) override {
    return sync("sync folder " + name(dir), [&] { return PosixFileSystem::sync_directory(dir); });
  }
  // Moves out of the staging folder collapse into a single "move entries" step, since the listing
  // order of a folder is not fixed.
  Status rename_no_replace(const fs::path& from, const fs::path& to) override {
    // Entries of the merge are counted, not named: their order is the listing's.
    if (from.parent_path().filename() == kStagingName) {
      if (steps.empty() || steps.back() != "move entries") steps.push_back("move entries");
    } else {
      steps.push_back("rename " + name(from) + " to " + name(to));
    }
    return PosixFileSystem::rename_no_replace(from, to);
  }
  Status write_file_atomic(const fs::path& dir, const fs::path& target, const std::string& content) override {
    steps.push_back("write " + name(target));
    return PosixFileSystem::write_file_atomic(dir, target, content);
  }
  Status remove_directory(const fs::path& p) override {
    steps.push_back("remove " + name(p));
    return PosixFileSystem::remove_directory(p);
  }
  // The real lock is wrapped so that setting its length and syncing it are recorded too.
  Result<std::unique_ptr<platform::LockFile>> open_lock_file(const fs::path& p) override {
    auto real = PosixFileSystem::open_lock_file(p);
    if (!real) return real;
    return std::unique_ptr<platform::LockFile>(std::make_unique<Lock>(*this, std::move(*real)));
  }

 private:
  class Lock : public platform::LockFile {
   public:
    Lock(RecordingFs& fs, std::unique_ptr<platform::LockFile> real) : fs_(fs), real_(std::move(real)) {}
    Status lock_exclusive() override { return real_->lock_exclusive(); }
    Result<std::uint64_t> length() override { return real_->length(); }
    Status set_length(std::uint64_t length) override {
      fs_.steps.push_back("mark " + std::to_string(length));
      return real_->set_length(length);
    }
    Status sync() override {
      return fs_.sync("sync lock file", [&] { return real_->sync(); });
    }

   private:
    RecordingFs& fs_;
    std::unique_ptr<platform::LockFile> real_;
  };

  // Relative to the test's root, with the random letters of a temporary folder hidden.
  std::string name(const fs::path& p) const {
    // The six characters after the temp prefix become XXXXXX, unless the rest of the path from the
    // prefix is exactly the staging name, which starts with the same prefix.
    std::string rel = p.lexically_relative(root_).string();
    auto at = rel.find(kTempPrefix);
    if (at != std::string::npos && rel.compare(at, std::string::npos, kStagingName) != 0) {
      rel.replace(at + std::string(kTempPrefix).size(), 6, "XXXXXX");
    }
    return rel;
  }
  Status sync(const std::string& step, const std::function<Status()>& real) {
    steps.push_back(step);
    // The sync whose 1-based count equals fail_sync fails with EIO without running; fail_sync 0
    // never matches because counting starts at 1.
    if (++syncs_ == fail_sync_) return make_error(platform::system_error_text(EIO));
    return real();
  }

  fs::path root_;
  int fail_sync_;
  int syncs_ = 0;
};

}  // namespace

TEST_F(DataDirTest, EverythingIsSyncedBeforeTheMarkInOrder) {
  make_legacy();
  {
    RecordingFs recording(root.path(), 0);
    ASSERT_TRUE(prepare_data_dir(portable, true, kCurrentIdentifier, legacy, recording).ok());
    const std::string temp = "portable/.launcher-migration-XXXXXX";
    // Portable order: the copy is synced before its rename to staging, the data folder is synced
    // after that rename and again after the moves, and the settings are written before the mark.
    // The lock file is synced after the mark and before staging is removed.
    EXPECT_EQ(recording.steps, (std::vector<std::string>{
                                   "write " + temp + "/settings.json",
                                   "sync tree " + temp,
                                   "rename " + temp + " to portable/.launcher-migration-ready",
                                   "sync folder portable",
                                   "move entries",
                                   "sync folder portable",
                                   "write portable/settings.json",
                                   "mark 1",
                                   "sync lock file",
                                   "remove portable/.launcher-migration-ready",
                               }));
  }
  {
    RecordingFs recording(root.path(), 0);
    ASSERT_TRUE(prepare_data_dir(installed, false, kCurrentIdentifier, legacy, recording).ok());
    const std::string temp = "roaming/.launcher-migration-XXXXXX";
    // Installed use ends with the folder sync and has no lock, mark or staging step.
    EXPECT_EQ(recording.steps, (std::vector<std::string>{
                                   "write " + temp + "/settings.json",
                                   "sync tree " + temp,
                                   "rename " + temp + " to roaming/app.myrelbrook.launcher",
                                   "sync folder roaming",
                               }));
  }
}

TEST_F(DataDirTest, FailedSyncFailsThePreparationAndTheNextRunCompletesIt) {
  make_legacy();
  const auto legacy_before = snapshot(legacy);
  struct Case {
    int fail_sync;
    const char* what;
    bool staging_left;
    std::uint64_t mark;
  };
  // Each case fails one of the four syncs, in order; staging_left and mark give what that failure
  // must leave behind.
  const Case cases[] = {
      {1, "the copied tree", false, 0},
      {2, "the data folder after the staging rename", true, 0},
      {3, "the data folder after the moves", true, 0},
      {4, "the lock file after the mark", true, 1},
  };
  for (const auto& c : cases) {
    ScratchDir t;
    const fs::path data = t / "p";
    RecordingFs failing(t.path(), c.fail_sync);
    auto s = prepare_data_dir(data, true, kCurrentIdentifier, legacy, failing);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error(), platform::system_error_text(EIO)) << c.what;
    EXPECT_EQ(snapshot(legacy), legacy_before) << c.what;
    EXPECT_EQ(fs::exists(data / kStagingName), c.staging_left) << c.what;
    EXPECT_EQ(lock_length(data), c.mark) << c.what;
    // The only prefixed entry left is the staging folder, whose name starts with the temp prefix.
    EXPECT_EQ(count_prefixed(data, kTempPrefix), c.staging_left ? 1 : 0) << c.what;

    // The next start finishes the job with every file in place.
    ASSERT_TRUE(prepare_data_dir(data, true, kCurrentIdentifier, legacy).ok()) << c.what;
    auto after = snapshot(data);
    after.erase(kLockFileName);
    EXPECT_EQ(without_settings(after), without_settings(legacy_before)) << c.what;
    EXPECT_EQ(settings_of(data)["gameRoot"], (data / "instances").string()) << c.what;
    EXPECT_EQ(lock_length(data), 1u) << c.what;
  }

  // Installed use: a failed sync of the copy leaves neither the copy nor the data directory.
  RecordingFs failing(root.path(), 1);
  // With the first sync failing in installed use, neither the copy nor the data folder may remain.
  auto s = prepare_data_dir(installed, false, kCurrentIdentifier, legacy, failing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), platform::system_error_text(EIO));
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_EQ(count_prefixed(roaming, kTempPrefix), 0);
  EXPECT_EQ(snapshot(legacy), legacy_before);
}
