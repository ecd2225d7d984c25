// Both readers of settings.json (the data folder's preparation and the update
// channel) go through one bounded read: hostile file types fail at once.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/file_system.h"
#include "platform/update_files.h"
#include "support/temp_tree.h"
#include "update/settings.h"

namespace fs = std::filesystem;

namespace myrelbrook {
namespace {

// The update-channel reader puts this prefix before a read error; the data-folder reader returns
// the bare error, as each row shows.
const std::string kReadError = "Не удалось прочитать настройки обновлений: ";
const std::string kNotRegular = platform::kNotRegularFileText;
const std::string kTooLarge = platform::kFileTooLargeText;

// Peak resident set size of this process, which getrusage reports in kibibytes on Linux; the 64 *
// 1024 bound below is therefore 64 MiB.
long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Each row builds settings.json one way in a fresh scratch folder and reads it with both
// PosixFileSystem::read_file and read_update_channel. Symlinks to regular files are followed, and
// a directory gives its system error. A file one byte over kSettingsReadLimit is refused. A
// missing file is no content for one reader and the stable channel for the other.
TEST(SettingsRead, OneTableForBothReaders) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& settings, const fs::path& dir)> make;
    std::string data_dir_read;  // content, "<none>" or the error
    std::string channel;        // the channel or the update text
  };
  const std::string channel_json = R"({"launcherUpdateChannel":"beta"})";
  const Case cases[] = {
      {"regular file", [&](const fs::path& p, const fs::path&) { test::write_file(p, channel_json); }, channel_json,
       "stable"},
      {"symlink to a regular file",
       [&](const fs::path& p, const fs::path& dir) {
         test::write_file(dir / "dotfiles" / "settings.json", channel_json);
         fs::create_symlink(dir / "dotfiles" / "settings.json", p);
       },
       channel_json, "stable"},
      {"symlink to /dev/zero", [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); },
       kNotRegular, kReadError + kNotRegular},
      {"FIFO with no writer", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       kNotRegular, kReadError + kNotRegular},
      {"directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); },
       "Is a directory (os error 21)", kReadError + "Is a directory (os error 21)"},
      {"one byte over the cap",
       [](const fs::path& p, const fs::path&) {
         std::ofstream out(p, std::ios::binary);
         // The 2 bytes of {} plus limit minus 1 spaces make limit plus 1 bytes, one past the cap.
         out << "{}" << std::string(platform::kSettingsReadLimit - 1, ' ');
       },
       kTooLarge, kReadError + kTooLarge},
      {"missing file", [](const fs::path&, const fs::path&) {}, "<none>", "stable"},
  };
  platform::PosixFileSystem file_system;
  // Taken before the rows, so the final bound covers reading /dev/zero and the oversized file.
  const long rss_before = max_rss_kib();
  for (const auto& c : cases) {
    test::ScratchDir dir;
    const fs::path settings = dir.path() / "settings.json";
    c.make(settings, dir.path());

    auto read = file_system.read_file(settings);
    // read_file yields a Result of an optional: an error text, an empty optional for a missing
    // file, or the content.
    const std::string got = !read.ok() ? read.error() : (*read ? **read : "<none>");
    EXPECT_EQ(got, c.data_dir_read) << c.name;

    auto channel = update::read_update_channel(settings, platform::read_whole_file);
    EXPECT_EQ(channel.ok() ? *channel : channel.error(), c.channel) << c.name;
  }
  // The cap's own file is read up to its size at most; nothing grew beyond that.
  EXPECT_LT(max_rss_kib() - rss_before, 64 * 1024);
}

// Exactly kSettingsReadLimit bytes (2 plus limit minus 2) are still read, so the cap is inclusive.
TEST(SettingsRead, AFileAtTheCapIsRead) {
  test::ScratchDir dir;
  const fs::path settings = dir.path() / "settings.json";
  {
    std::ofstream out(settings, std::ios::binary);
    out << "{}" << std::string(platform::kSettingsReadLimit - 2, ' ');
  }
  auto read = platform::read_whole_file(settings);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->size(), platform::kSettingsReadLimit);
}

}  // namespace
}  // namespace myrelbrook
