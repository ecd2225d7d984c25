/*
 * Runs the real file system implementation against scratch directories and compares each result
 * with the system's own behaviour and errno text from system_error_text. It covers entry kinds and
 * listing, rename that refuses to replace, temporary directories and copies, lock files whose
 * length serves as a mark, atomic writes and syncs. Each test builds its fixture with write_file,
 * std::filesystem or mkfifo, then checks a value or an exact error text.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <set>

#include "support/temp_tree.h"

using namespace myrelbrook;
namespace fs = std::filesystem;
using platform::EntryKind;
using test::read_file;
using test::ScratchDir;
using test::write_file;

TEST(FileSystem, KindsExistenceAndListing) {
  ScratchDir dir;
  auto& real = platform::real_file_system();
  write_file(dir / "f", "x");
  fs::create_directories(dir / "d");
  fs::create_symlink(dir / "d", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  write_file(dir / ".hidden", "h");

  EXPECT_EQ(*real.entry_kind(dir / "f"), EntryKind::Regular);
  EXPECT_EQ(*real.entry_kind(dir / "d"), EntryKind::Directory);
  // entry_kind does not follow the link, so it reports Symlink even though the target is a
  // directory.
  EXPECT_EQ(*real.entry_kind(dir / "link"), EntryKind::Symlink);
  EXPECT_EQ(*real.entry_kind(dir / "fifo"), EntryKind::Other);
  EXPECT_EQ(*real.entry_kind(dir / "missing"), EntryKind::Missing);
  // A path below a regular file gives ENOTDIR's text rather than Missing.
  EXPECT_EQ(real.entry_kind(dir / "f/below").error(), platform::system_error_text(ENOTDIR));

  // exists and is_directory do follow links: link counts as an existing directory and the dangling
  // link as not existing.
  EXPECT_TRUE(*real.exists(dir / "link"));
  EXPECT_FALSE(*real.exists(dir / "dangling"));
  EXPECT_TRUE(*real.is_directory(dir / "link"));
  EXPECT_FALSE(*real.is_directory(dir / "f"));
  EXPECT_EQ(*real.canonical(dir / "link/."), fs::canonical(dir / "d"));
  EXPECT_EQ(real.canonical(dir / "missing").error(), platform::system_error_text(ENOENT));

  auto entries = real.list(dir.path());
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  // The listing includes hidden entries, dangling links and the FIFO. It has no set order, hence
  // the sort.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "d", "dangling", "f", "fifo", "link"}));
}

TEST(FileSystem, RenameNeverReplaces) {
  ScratchDir dir;
  auto& real = platform::real_file_system();
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "src-dir");
  // rename(2) would silently replace both of these.
  EXPECT_EQ(real.rename_no_replace(dir / "a", dir / "b").error(), platform::system_error_text(EEXIST));
  // An empty target directory is refused too, and neither failed rename touched b's contents.
  EXPECT_EQ(real.rename_no_replace(dir / "src-dir", dir / "empty").error(), platform::system_error_text(EEXIST));
  EXPECT_EQ(read_file(dir / "b"), "b");
  EXPECT_TRUE(real.rename_no_replace(dir / "a", dir / "c").ok());
  EXPECT_EQ(read_file(dir / "c"), "a");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(FileSystem, TemporaryFoldersAndCopies) {
  ScratchDir dir;
  auto& real = platform::real_file_system();
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = real.create_temp_directory(dir.path(), ".launcher-migration-");
    ASSERT_TRUE(t.ok());
    // Each name is the prefix plus six ASCII letters or digits, and twenty calls give twenty
    // different directories.
    EXPECT_TRUE(std::regex_match(t->filename().string(), std::regex(R"(\.launcher-migration-[A-Za-z0-9]{6})")));
    EXPECT_TRUE(fs::is_directory(*t));
    seen.insert(t->string());
  }
  EXPECT_EQ(seen.size(), 20u);

  write_file(dir / "src", std::string(200000, 'z'));
  fs::permissions(dir / "src", fs::perms(0750));
  write_file(dir / "dst", "old and longer than nothing");
  // Copying fully replaces the longer existing dst and carries over the source's 0750 mode.
  ASSERT_TRUE(real.copy_file(dir / "src", dir / "dst").ok());
  EXPECT_EQ(read_file(dir / "dst"), std::string(200000, 'z'));
  EXPECT_EQ(fs::status(dir / "dst").permissions(), fs::perms(0750));

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  EXPECT_FALSE(real.copy_file(dir / "fifo", dir / "fifo-copy").ok());  // returns, never blocks

  EXPECT_TRUE(real.create_directory(dir / "one").ok());
  EXPECT_EQ(real.create_directory(dir / "one").error(), platform::system_error_text(EEXIST));
  EXPECT_TRUE(real.create_directories(dir / "x/y/z").ok());
  // create_directories succeeds when the tree already exists, unlike create_directory. It fails
  // with ENOTDIR when a component is a regular file.
  EXPECT_TRUE(real.create_directories(dir / "x/y/z").ok());
  EXPECT_EQ(real.create_directories(dir / "src/below").error(), platform::system_error_text(ENOTDIR));
}

TEST(FileSystem, LockFileLengthIsTheMark) {
  ScratchDir dir;
  auto& real = platform::real_file_system();
  write_file(dir / "lock", "");
  {
    // The lock is taken and its length set to 1 inside a block, so the handle is closed before the
    // file is reopened.
    auto lock = real.open_lock_file(dir / "lock");
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE((*lock)->lock_exclusive().ok());
    EXPECT_EQ(*(*lock)->length(), 0u);
    ASSERT_TRUE((*lock)->set_length(1).ok());
  }
  auto again = real.open_lock_file(dir / "lock");  // never truncated
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*(*again)->length(), 1u);
  // A missing lock file is created, empty, by opening it.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "created").c_str(), &st), -1);
  ASSERT_TRUE(real.open_lock_file(dir / "created").ok());
  ASSERT_EQ(::stat((dir / "created").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST(FileSystem, AtomicWriteKeepsPermissions) {
  ScratchDir dir;
  auto& real = platform::real_file_system();
  write_file(dir / "settings.json", "old");
  fs::permissions(dir / "settings.json", fs::perms(0640));
  // The write replaces the contents but keeps the 0640 mode. Afterwards the directory holds only
  // that one file, so no temporary file is left behind.
  ASSERT_TRUE(real.write_file_atomic(dir.path(), dir / "settings.json", "new").ok());
  EXPECT_EQ(read_file(dir / "settings.json"), "new");
  EXPECT_EQ(fs::status(dir / "settings.json").permissions(), fs::perms(0640));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // Reading a missing file is not an error: it returns ok with an empty optional.
  auto missing = real.read_file(dir / "nothing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(FileSystem, SyncsReportTheSystemsText) {
  ScratchDir dir;
  auto& real = platform::real_file_system();
  write_file(dir / "tree/sub/f", "x");
  EXPECT_TRUE(real.sync_tree(dir / "tree").ok());
  EXPECT_TRUE(real.sync_directory(dir / "tree/sub").ok());
  // Failures carry the system's text: ENOENT for a missing tree, ENOTDIR when a regular file is
  // synced as a directory.
  EXPECT_EQ(real.sync_tree(dir / "missing").error(), platform::system_error_text(ENOENT));
  EXPECT_EQ(real.sync_directory(dir / "tree/sub/f").error(), platform::system_error_text(ENOTDIR));
  // A lock handle can be synced after its length is changed.
  auto lock = real.open_lock_file(dir / "lock");
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE((*lock)->set_length(1).ok());
  EXPECT_TRUE((*lock)->sync().ok());
}
