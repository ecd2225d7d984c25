/*
 * Exercises create_update_temp_file and the platform helpers under it. Each call makes a private
 * folder with a random suffix under a base that is created if needed, and an empty file inside it.
 * The returned UpdateTempFile owns both and deletes the folder with its contents when destroyed,
 * while a moved-from owner deletes nothing. open_download_file gives a second descriptor of its
 * own on that file. A NameSource supplies the random name parts, so tests can script taken names
 * to drive the retry paths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/update_files.h"
#include "update/temp_file.h"

namespace fs = std::filesystem;

namespace myrelbrook::update {
namespace {

class TempBase : public ::testing::Test {
 protected:
  // Every test gets a fresh root from mkdtemp, removed whole in TearDown, so folders left by one
  // test never reach another.
  void SetUp() override {
    char pattern[] = "/tmp/update-temp-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Counts entries starting with the update folder prefix; a base that does not exist counts as 0.
  int count_update_dirs(const fs::path& base) {
    int n = 0;
    if (!fs::exists(base)) return 0;
    for (const auto& entry : fs::directory_iterator(base)) {
      if (entry.path().filename().string().rfind("myrelbrook-update-", 0) == 0) ++n;
    }
    return n;
  }

  fs::path root_;
};

// Hands out the names it was given, then random ones.
platform::NameSource scripted_names(std::deque<std::string> names) {
  // The queue sits behind a shared_ptr so every copy of the returned function draws from the same
  // queue; once it is empty, names come from random_name_part.
  auto shared = std::make_shared<std::deque<std::string>>(std::move(names));
  return [shared]() {
    if (shared->empty()) return platform::random_name_part();
    std::string next = shared->front();
    shared->pop_front();
    return next;
  };
}

// Parents of the base are created; the folder gets mode 0700 and the file 0600, masked with 07777
// to drop the file-type bits, and the file starts empty.
TEST_F(TempBase, NamesModesAndParents) {
  const fs::path base = root_ / "a" / "b" / "cache";
  auto made = create_update_temp_file(base);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(fs::is_directory(base));
  const std::regex dir_name("myrelbrook-update-[A-Za-z0-9]{6}");
  const std::regex file_name("\\.tmp[A-Za-z0-9]{6}");
  EXPECT_TRUE(std::regex_match(made->dir().filename().string(), dir_name)) << made->dir();
  EXPECT_TRUE(std::regex_match(made->file_path().filename().string(), file_name)) << made->file_path();
  EXPECT_EQ(made->dir().parent_path(), base);
  EXPECT_EQ(made->file_path().parent_path(), made->dir());
  struct stat st {};
  ASSERT_EQ(::stat(made->dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(made->file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // A second call on the same base makes a separate folder instead of reusing the first.
  auto second = create_update_temp_file(base);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->dir(), made->dir());
  EXPECT_EQ(count_update_dirs(base), 2);
}

// A file the caller adds to the folder is removed with it, so destruction clears the whole folder,
// not just the two entries it made.
TEST_F(TempBase, DropDeletesFileAndFolder) {
  fs::path dir, file;
  {
    auto made = create_update_temp_file(root_);
    ASSERT_TRUE(made.ok());
    dir = made->dir();
    file = made->file_path();
    std::ofstream(dir / "extra") << "x";
    ASSERT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dir));
}

// Only the moved-to owner deletes: the folder is gone once it leaves scope, while the moved-from
// owner is still alive.
TEST_F(TempBase, MovedFromOwnsNothing) {
  auto made = create_update_temp_file(root_);
  ASSERT_TRUE(made.ok());
  UpdateTempFile owner = std::move(made).value();
  {
    UpdateTempFile moved = std::move(owner);
    EXPECT_TRUE(fs::exists(moved.file_path()));
  }
  EXPECT_EQ(count_update_dirs(root_), 0);
}

// Destroying the owner unlinks the file and folder even while another descriptor is open, and that
// descriptor still reads the 5 bytes written before.
TEST_F(TempBase, DropWhileSecondDescriptorOpen) {
  auto made = create_update_temp_file(root_);
  ASSERT_TRUE(made.ok());
  auto second = open_download_file(*made);
  ASSERT_TRUE(second.ok()) << second.error();
  const std::string data = "hello";
  ASSERT_TRUE(platform::write_all_at(*second, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, 0));
  const fs::path file = made->file_path();
  { UpdateTempFile dropped = std::move(made).value(); }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(count_update_dirs(root_), 0);
  // The open descriptor still reads the unlinked file.
  std::uint8_t buffer[8] = {};
  auto got = platform::read_at(*second, buffer, 0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, data.size());
}

// After 10 bytes are written through the first descriptor, the second reports offset 0 while the
// first stays at 10, so the second is a separate open and not a duplicate sharing one offset.
TEST_F(TempBase, SecondDescriptorStartsAtZeroAndIsIndependent) {
  auto made = create_update_temp_file(root_);
  ASSERT_TRUE(made.ok());
  const std::string data = "0123456789";
  ASSERT_EQ(::write(made->file().get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  auto second = open_download_file(*made);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(::lseek(second->get(), 0, SEEK_CUR), 0);
  EXPECT_EQ(::lseek(made->file().get(), 0, SEEK_CUR), 10);
  EXPECT_NE(second->get(), made->file().get());
}

// One name source feeds both steps: AAAAAA is taken, so the folder gets BBBBBB, and the file takes
// the next name, CCCCCC.
TEST_F(TempBase, RetriesTakenNames) {
  ASSERT_TRUE(fs::create_directory(root_ / "myrelbrook-update-AAAAAA"));
  auto made = create_update_temp_file(root_, scripted_names({"AAAAAA", "BBBBBB", "CCCCCC"}));
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->dir().filename(), "myrelbrook-update-BBBBBB");
  EXPECT_EQ(made->file_path().filename(), ".tmpCCCCCC");
}

TEST_F(TempBase, PlantedSymlinkIsNotFollowed) {
  // The folder name is known in advance here; a link planted at the file's
  // name must neither be followed nor written through.
  const fs::path target = root_ / "victim";
  std::ofstream(target) << "keep";
  ASSERT_TRUE(fs::create_directory(root_ / "myrelbrook-update-DDDDDD"));
  auto dir = platform::create_unique_directory(root_, "myrelbrook-update-", scripted_names({"EEEEEE"}));
  ASSERT_TRUE(dir.ok());
  fs::create_symlink(target, dir->path / ".tmpFFFFFF");
  // FFFFFF names the planted link, so creation skips it and uses GGGGGG instead of opening through
  // the link.
  auto file = platform::create_unique_file_at(dir->handle, dir->path, ".tmp", scripted_names({"FFFFFF", "GGGGGG"}));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->name, ".tmpGGGGGG");
  // A reopen goes through the file's descriptor: the link at the other name is never reached.
  auto reopened = platform::reopen_file(file->handle, file->path);
  ASSERT_TRUE(reopened.ok());
  const std::uint8_t byte = 'x';
  ASSERT_TRUE(platform::write_all_at(*reopened, {&byte, 1}, 0).ok());
  // The target still holds its original word, so the write reached only the new file.
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

// A base that is a regular file fails with EEXIST in the "(os error N)" form and leaves no update
// folder.
TEST_F(TempBase, BaseThatIsAFileFails) {
  std::ofstream(root_ / "plain") << "x";
  auto failed = create_update_temp_file(root_ / "plain");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "File exists (os error 17)");
  EXPECT_EQ(count_update_dirs(root_), 0);
}

// The first call names the folder; the second plants a regular file at .tmpKKKKKK before returning
// KKKKKK, and every later call returns KKKKKK too, so each file attempt collides. The call still
// ends, with an EEXIST error naming the path, and the folder it made is removed.
TEST_F(TempBase, FileCreationFailureRemovesTheFolder) {
  // A name source that plants a link at the file name on its way: the file
  // cannot be created at that name (EEXIST) and the later names are all the same.
  fs::path dir_path = root_ / "myrelbrook-update-JJJJJJ";
  int calls = 0;
  platform::NameSource names = [&]() -> std::string {
    ++calls;
    if (calls == 1) return "JJJJJJ";
    if (calls == 2) std::ofstream(dir_path / ".tmpKKKKKK") << "taken";
    return "KKKKKK";
  };
  auto made = create_update_temp_file(root_, names);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("(os error 17) at path"), std::string::npos) << made.error();
  EXPECT_EQ(count_update_dirs(root_), 0);
}

}  // namespace
}  // namespace myrelbrook::update
