/*
 * Tests the start-up log kept in a data folder's logs subfolder. open_startup_log writes its first
 * text plus a line feed into a fresh native-startup.log, after moving any existing log to
 * native-startup.previous.log. write_startup_log_line appends a text and a line feed until the
 * file reaches a size cap. A StartupLog is a shared handle to a StartupLogFile, so copies can
 * write from several threads, and the file closes when the last copy is gone.
 */
#include "shell/startup/startup_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_tree.h"

using namespace myrelbrook;
using namespace myrelbrook::shell;
namespace fs = std::filesystem;
using test::read_file;
using test::ScratchDir;
using test::write_file;

// An empty first text leaves the log holding just "\n", and with no earlier log nothing is
// rotated.
TEST(StartupLog, FreshFolderGetsALoneLineFeed) {
  ScratchDir dir;
  auto log = open_startup_log(dir / "data", "");
  ASSERT_TRUE(log.ok()) << log.error();
  EXPECT_EQ(read_file(dir / "data/logs/native-startup.log"), "\n");
  EXPECT_EQ(startup_log_path(dir / "data"), dir / "data/logs/native-startup.log");
  EXPECT_FALSE(fs::exists(dir / "data/logs/native-startup.previous.log"));
}

// Each open moves the current log over the previous one, so after three runs only the second and
// third remain and the folder holds exactly two files.
TEST(StartupLog, KeepsOnlyThePreviousRun) {
  ScratchDir dir;
  for (const char* run : {"first", "second", "third"}) {
    auto log = open_startup_log(dir.path(), "");
    ASSERT_TRUE(log.ok());
    write_startup_log_line(*log, run);
    // An embedded line feed is written unchanged, so one call can add two lines.
    write_startup_log_line(*log, std::string("two\nlines ") + run);
  }
  EXPECT_EQ(read_file(dir / "logs/native-startup.log"), "\nthird\ntwo\nlines third\n");
  EXPECT_EQ(read_file(dir / "logs/native-startup.previous.log"), "\nsecond\ntwo\nlines second\n");
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "logs")) ++files;
  EXPECT_EQ(files, 2);
}

// The cap is checked against the size before the write: at 1048575 bytes "next" still goes in, and
// the file grows past the cap; at 1048576 it is dropped. Once the cap is reached, every later
// write is dropped.
TEST(StartupLog, SizeLimit) {
  struct Case {
    std::uint64_t size_before;  // size of the file when "next" is written
    bool written;
  };
  for (Case c : {Case{1048575, true}, Case{1048576, false}}) {
    ScratchDir dir;
    auto log = open_startup_log(dir.path(), "");
    ASSERT_TRUE(log.ok());
    // For 1048575 this writes 1048573 'x's, and the two line feeds bring the file to exactly
    // 1048575 bytes.
    write_startup_log_line(*log, std::string(c.size_before - 2, 'x'));  // + the first "\n" and this "\n"
    ASSERT_EQ(fs::file_size(dir / "logs/native-startup.log"), c.size_before);
    write_startup_log_line(*log, "next");
    auto content = read_file(dir / "logs/native-startup.log");
    EXPECT_EQ(content.ends_with("\nnext\n"), c.written) << c.size_before;
    // Past the limit even a failure text is dropped.
    write_startup_log_line(*log, "Start-up failed");
    EXPECT_EQ(read_file(dir / "logs/native-startup.log"), content);
  }
}

// Eight threads, each holding its own copy of the handle, write 300 lines of lengths from 0 to 196
// extra letters; every line must come back whole, and all 2400 must be distinct.
TEST(StartupLog, ConcurrentWritersLeaveWholeLines) {
  ScratchDir dir;
  auto log = open_startup_log(dir.path(), "");
  ASSERT_TRUE(log.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t, holder = *log] {
      for (int i = 0; i < 300; ++i) {
        write_startup_log_line(holder, "writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                           std::string(static_cast<size_t>(i % 50) * 4, 'a' + t));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream in(read_file(dir / "logs/native-startup.log"));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "");
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    // The writer and line numbers are parsed first, so the line can be rebuilt and compared in
    // full to catch text from another writer mixed into it.
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &t, &i), 2) << line.substr(0, 40);
    EXPECT_EQ(line, "writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        std::string(static_cast<size_t>(i % 50) * 4, 'a' + t));
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), 8u * 300u);
}

// A regular file named logs blocks creating the folder, and the error text is the system's text
// for EEXIST.
TEST(StartupLog, FileInPlaceOfTheFolderIsTheSystemsError) {
  ScratchDir dir;
  write_file(dir / "logs", "not a folder");
  auto log = open_startup_log(dir.path(), "");
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error(), platform::system_error_text(EEXIST));
}

// A directory already sits at the previous-log path, so the rotation cannot put the old log there;
// the open still succeeds with a fresh log holding only "first\n" and leaves the directory in
// place.
TEST(StartupLog, FailedRotationStillOpensAFreshLog) {
  ScratchDir dir;
  fs::create_directories(dir / "logs/native-startup.previous.log/inner");
  write_file(dir / "logs/native-startup.log", "old run\n");
  auto log = open_startup_log(dir.path(), "first");
  ASSERT_TRUE(log.ok()) << log.error();
  EXPECT_EQ(read_file(dir / "logs/native-startup.log"), "first\n");
  EXPECT_TRUE(fs::is_directory(dir / "logs/native-startup.previous.log/inner"));
}

// weak watches the StartupLogFile: resetting the first handle leaves the copy able to write, and
// the file object is freed only when the copy leaves scope.
TEST(StartupLog, ClosedWhenTheLastHolderLetsGo) {
  ScratchDir dir;
  std::weak_ptr<StartupLogFile> weak;
  {
    auto log = open_startup_log(dir.path(), "");
    ASSERT_TRUE(log.ok());
    StartupLog second = *log;
    weak = second;
    log->reset();
    EXPECT_FALSE(weak.expired());
    write_startup_log_line(second, "still open");
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(read_file(dir / "logs/native-startup.log"), "\nstill open\n");
}
