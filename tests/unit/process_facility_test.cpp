/*
 * Drives the child-process facility end to end on Linux: spawning, streaming stdout and stderr as
 * line events, delivering stdin, reporting how a child ended, killing it, and the signal,
 * descriptor and group state a child starts with. Each spawn returns a child handle and an event
 * source. A Recorder's sink is passed to start, after which line events arrive, then a final
 * Terminated event followed by the end callback. Every parameterized test runs once with each of
 * the two tracking modes chosen by the first option. LineSplitter, which cuts output into lines no
 * longer than a byte limit, is tested on its own first.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"

using namespace myrelbrook;
using platform::LineSplitter;
using platform::ProcessEvent;
using platform::ProcessFacility;

namespace {

// Records a child's events; waits are bounded so a failure never hangs.
class Recorder {
 public:
  // Both callbacks take the lock and wake every waiter, so the wait helpers see new events and the
  // end as soon as they land; the event callback returns true for each event it records.
  platform::ProcessEventSink sink() {
    return platform::ProcessEventSink{
        [this](ProcessEvent e) {
          std::lock_guard lock(mutex_);
          events_.push_back(std::move(e));
          cv_.notify_all();
          return true;
        },
        [this] {
          std::lock_guard lock(mutex_);
          ended_ = true;
          cv_.notify_all();
        }};
  }

  // Returns false when the timeout passes first, so a test fails instead of hanging; the default
  // is 20 seconds.
  bool wait_end(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

  bool wait_for_events(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }

  // Returns a copy taken under the lock, so the caller can read it while more events arrive.
  std::vector<ProcessEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ProcessEvent> events_;
  bool ended_ = false;
};

// Children spawned through these helpers get only these two variables by way of the request.
std::vector<std::pair<std::string, std::string>> plain_environment() {
  return {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
}

// Runs script with /bin/sh -c under that environment.
platform::SpawnRequest shell(const std::string& script) {
  return platform::SpawnRequest{"/bin/sh", {"-c", script}, plain_environment()};
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the value of the first line of /proc/<pid>/status that starts with name and a colon,
// with leading spaces and tabs removed, or an empty string if no line matches.
std::string status_field(int pid, const std::string& name) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      auto value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

class ProcessFacilityTest : public ::testing::TestWithParam<bool> {
 protected:
  // The first option picks the tracking mode; the second is the 64 KiB line limit that
  // LongLinesArriveInMarkedPieces depends on.
  ProcessFacility facility{ProcessFacility::Options{GetParam(), 64 * 1024}};
};

// Runs each TEST_P twice, named Pidfd for false and PidFallback for true.
INSTANTIATE_TEST_SUITE_P(Paths, ProcessFacilityTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PidFallback" : "Pidfd"; });

}  // namespace

// The limit of 16 is never reached here. A CR before LF stays in the line, an empty line is still
// reported, and the unterminated tail is held until finish returns it once; a second finish
// returns nothing.
TEST(LineSplitter, SplitsOnLineFeedKeepingCarriageReturn) {
  LineSplitter s(16);
  auto lines = s.feed("one\r\ntwo\n\nthr");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (LineSplitter::Line{"one\r", false}));
  EXPECT_EQ(lines[1], (LineSplitter::Line{"two", false}));
  EXPECT_EQ(lines[2], (LineSplitter::Line{"", false}));
  EXPECT_TRUE(s.feed("ee").empty());
  EXPECT_EQ(s.finish(), (LineSplitter::Line{"three", false}));
  EXPECT_EQ(s.finish(), std::nullopt);
}

TEST(LineSplitter, CutsLongLinesOnCharacterBoundaries) {
  struct Case {
    std::string input;
    std::vector<LineSplitter::Line> expected;
  };
  const std::string e_acute = "\xC3\xA9";       // 2 bytes
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  // With a limit of 8, an 8-byte line is not cut. The second flag marks a piece of a cut line, and
  // the third marks a piece that more of the same line follows. A cut never splits a character:
  // seven ASCII bytes plus a two-byte character make 9, so the cut falls after 7 and the character
  // starts the next piece; with a three-byte character the cut falls after 6.
  const Case cases[] = {
      {"abcdefgh\n", {{"abcdefgh", false}}},
      {"abcdefghi\nok\n", {{"abcdefgh", true, true}, {"i", true, false}, {"ok", false, false}}},
      {"abcdefg" + e_acute + "x\n", {{"abcdefg", true, true}, {e_acute + "x", true, false}}},
      {"abcdef" + euro + "\n", {{"abcdef", true, true}, {euro, true, false}}},
      {"abcdefghabcdefghab\n", {{"abcdefgh", true, true}, {"abcdefgh", true, true}, {"ab", true, false}}},
  };
  for (const auto& c : cases) {
    LineSplitter s(8);
    EXPECT_EQ(s.feed(c.input), c.expected) << c.input;
  }
  // Fed byte by byte, the same pieces come out.
  LineSplitter s(8);
  std::vector<LineSplitter::Line> got;
  for (char ch : std::string("abcdefg" + e_acute + "x\nnext\n")) {
    for (auto& l : s.feed(std::string(1, ch))) got.push_back(l);
  }
  EXPECT_EQ(got, (std::vector<LineSplitter::Line>{{"abcdefg", true, true}, {e_acute + "x", true, false}, {"next", false, false}}));
}

// An unterminated tail that follows a cut keeps the cut mark when finish returns it.
TEST(LineSplitter, UnterminatedRestOfACutLineStaysMarked) {
  LineSplitter s(4);
  EXPECT_EQ(s.feed("abcdef"), (std::vector<LineSplitter::Line>{{"abcd", true, true}}));
  EXPECT_EQ(s.finish(), (LineSplitter::Line{"ef", true, false}));
}

TEST_P(ProcessFacilityTest, MissingOrNonExecutableProgramNamesPathAndReason) {
  auto dir = std::filesystem::temp_directory_path() / ("proc-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  chmod(plain.c_str(), 0644);
  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  // The error must name the path and the system reason, both for a missing file and for one
  // without execute permission.
  for (const auto& c : {Case{dir / "missing", "No such file or directory"}, Case{plain, "Permission denied"}}) {
    auto r = facility.spawn(platform::SpawnRequest{c.path, {}, plain_environment()});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.path.string()), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
  }
  std::filesystem::remove_all(dir);
}

TEST_P(ProcessFacilityTest, ReportsExitCodeAndKillingSignal) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  // A normal exit reports a code and no signal; a shell that kills itself reports the signal and
  // no code.
  for (const auto& c : {Case{"exit 3", 3, std::nullopt}, Case{"exit 0", 0, std::nullopt},
                        Case{"kill -9 $$", std::nullopt, 9}, Case{"kill -15 $$", std::nullopt, 15}}) {
    auto r = facility.spawn(shell(c.script));
    ASSERT_TRUE(r.ok()) << r.error();
    Recorder rec;
    r->events->start(rec.sink());
    ASSERT_TRUE(rec.wait_end()) << c.script;
    auto events = rec.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, ProcessEvent::Kind::Terminated);
    EXPECT_EQ(events.back().code, c.code) << c.script;
    EXPECT_EQ(events.back().signal, c.signal) << c.script;
  }
}

TEST_P(ProcessFacilityTest, KillEndsAChildThatWaits) {
  auto r = facility.spawn(platform::SpawnRequest{"/bin/cat", {}, plain_environment()});
  ASSERT_TRUE(r.ok()) << r.error();
  Recorder rec;
  r->events->start(rec.sink());
  // kill on a child still running cat ends it with SIGKILL.
  EXPECT_TRUE(r->child->kill().ok());
  ASSERT_TRUE(rec.wait_end());
  EXPECT_EQ(rec.events().back().signal, std::optional<int>(SIGKILL));
  // Once reaped, a kill does nothing and does not fail.
  EXPECT_TRUE(r->child->kill().ok());
}

TEST_P(ProcessFacilityTest, StdinReachesTheChildAndDroppingTheHandleClosesIt) {
  auto r = facility.spawn(platform::SpawnRequest{"/bin/cat", {}, plain_environment()});
  ASSERT_TRUE(r.ok()) << r.error();
  Recorder rec;
  r->events->start(rec.sink());
  // cat echoes each line back. After the two line events, dropping the child handle closes stdin,
  // so cat sees end of input and exits 0, giving three events in all.
  r->child->write_stdin("hello\r\nworld\n");
  ASSERT_TRUE(rec.wait_for_events(2));
  r->child.reset();
  ASSERT_TRUE(rec.wait_end());
  auto events = rec.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].text, "hello\r");
  EXPECT_EQ(events[1].text, "world");
  EXPECT_EQ(events[2].code, std::optional<int>(0));
}

TEST_P(ProcessFacilityTest, WritingToAnExitedChildIsIgnored) {
  auto r = facility.spawn(shell("exit 0"));
  ASSERT_TRUE(r.ok()) << r.error();
  Recorder rec;
  r->events->start(rec.sink());
  ASSERT_TRUE(rec.wait_end());
  // Reaching SUCCEED is the check: the test process must survive writing more than a pipe
  // typically buffers to a child that is already gone.
  r->child->write_stdin(std::string(200000, 'x'));  // EPIPE, no signal
  SUCCEED();
}

TEST_P(ProcessFacilityTest, SeparatesStreamsAndDeliversTheLastLineBeforeTermination) {
  // stderr gets out1 and an unterminated err, and stdout gets a CRLF line and an unterminated
  // last. Each stream's trailing text must come out as a line of its own stream before Terminated,
  // and none of these short lines is cut.
  auto r = facility.spawn(shell("printf 'out1\\nerr' >&2; printf 'a\\r\\nlast'"));
  ASSERT_TRUE(r.ok()) << r.error();
  Recorder rec;
  r->events->start(rec.sink());
  ASSERT_TRUE(rec.wait_end());
  auto events = rec.events();
  std::vector<std::string> out, err;
  // Stops before the last event, which must be Terminated.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_FALSE(events[i].cut);
    if (events[i].kind == ProcessEvent::Kind::StdoutLine) out.push_back(events[i].text);
    if (events[i].kind == ProcessEvent::Kind::StderrLine) err.push_back(events[i].text);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"a\r", "last"}));
  EXPECT_EQ(err, (std::vector<std::string>{"out1", "err"}));
  EXPECT_EQ(events.back().kind, ProcessEvent::Kind::Terminated);
}

TEST_P(ProcessFacilityTest, LongLinesArriveInMarkedPieces) {
  // 200000 bytes without a line feed, then a normal line.
  auto r = facility.spawn(shell("head -c 200000 /dev/zero | tr '\\0' x; printf '\\nMARK\\n'"));
  ASSERT_TRUE(r.ok()) << r.error();
  Recorder rec;
  r->events->start(rec.sink());
  ASSERT_TRUE(rec.wait_end());
  auto events = rec.events();
  std::size_t total = 0;
  std::size_t pieces = 0;
  std::size_t continued = 0;
  for (const auto& e : events) {
    if (e.kind == ProcessEvent::Kind::StdoutLine && e.cut) {
      EXPECT_LE(e.text.size(), 64u * 1024);
      total += e.text.size();
      ++pieces;
      continued += e.continued ? 1 : 0;
    }
  }
  EXPECT_EQ(total, 200000u);
  EXPECT_EQ(pieces, 4u);
  EXPECT_EQ(continued, 3u);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].text, "MARK");
  EXPECT_FALSE(events[events.size() - 2].cut);
}

TEST_P(ProcessFacilityTest, ChildStartsWithCleanSignalsOwnGroupAndOnlyStandardDescriptors) {
  // Make the parent's state hostile: SIGPIPE ignored, SIGUSR1 blocked, and a
  // descriptor without close-on-exec.
  struct sigaction ignore {}, old_pipe {};
  // Each parent change is undone right after spawn, so only that spawn sees the altered state and
  // later tests start from the usual one.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  int leaked = dup(0);

  // Inspected once it has said so: the loader's own descriptors are closed by then.
  auto r = facility.spawn(shell("echo ready; read line; exit 0"));

  close(leaked);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  Recorder rec;
  r->events->start(rec.sink());
  ASSERT_TRUE(rec.wait_for_events(1));
  const int pid = r->child->pid();

  // SigBlk must be all zeros, and the SIGPIPE bit (bit SIGPIPE minus 1 of the hexadecimal SigIgn
  // mask) must be clear, so the child does not keep the parent's blocked mask or ignored SIGPIPE.
  EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
  const auto ignored = std::strtoull(status_field(pid, "SigIgn").c_str(), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);

  // Only descriptors 0, 1 and 2 may be open, so the descriptor from dup, which lacks
  // close-on-exec, did not reach the child.
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(entry.path().filename().string());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  // The child leads its own process group, apart from the test's group.
  EXPECT_EQ(getpgid(pid), pid);
  EXPECT_NE(getpgid(pid), getpgid(0));

  // Dropping the handle closes stdin, so read returns and the shell exits 0.
  r->child.reset();
  ASSERT_TRUE(rec.wait_end());
  EXPECT_EQ(rec.events().back().code, std::optional<int>(0));
}

// A stop signal sent to our process group while the child is still in it
// (after the fork, before its own group) is for us: the program the child
// becomes must neither die of it nor see it.
TEST_P(ProcessFacilityTest, StopSignalsToOurGroupBeforeTheChildLeavesItAreDropped) {
  // child_before_own_group runs in the child before it moves to its own group. Here it sends
  // SIGINT, SIGTERM and SIGHUP to the child itself in that window, as a signal sent to the
  // parent's group would reach it.
  ProcessFacility::Options options{GetParam(), 64 * 1024};
  // Raw calls: the child may run no library wrapper (a sanitizer's among them).
  options.child_before_own_group = [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) syscall(SYS_kill, syscall(SYS_getpid), sig);
  };
  ProcessFacility raced{options};
  // The shell reports what is pending and blocked, then ends by itself. Its
  // builtins only: a shell blocks every signal while it forks a command.
  auto r = raced.spawn(shell(
      "while read -r line; do case $line in SigPnd:*|ShdPnd:*|SigBlk:*) echo \"$line\";; esac; done < /proc/$$/status;"
      " exit 3"));
  ASSERT_TRUE(r.ok()) << r.error();
  Recorder rec;
  r->events->start(rec.sink());
  ASSERT_TRUE(rec.wait_end());
  const auto events = rec.events();
  std::string seen;
  for (const auto& e : events) {
    if (e.kind == ProcessEvent::Kind::StdoutLine) seen += e.text + "\n";
  }
  // All-zero pending and blocked masks, plus exit code 3 with no signal, show the three signals
  // were neither delivered to the program the child became nor left pending for it.
  EXPECT_EQ(seen, "SigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\nSigBlk:\t0000000000000000\n");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ProcessEvent::Kind::Terminated);
  EXPECT_EQ(events.back().code, std::optional<int>(3));
  EXPECT_EQ(events.back().signal, std::nullopt);
}

TEST_P(ProcessFacilityTest, GrandchildHoldingStdoutDoesNotHoldBackTermination) {
  // The background sleep keeps the stdout pipe open after the shell exits 5; Terminated must still
  // arrive within 30 seconds, with the two events in order.
  auto r = facility.spawn(shell("sleep 60 & echo started; exit 5"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The child leads its own group, so its pid is also the group id used afterwards to kill the
  // grandchild.
  const int group = r->child->pid();
  Recorder rec;
  r->events->start(rec.sink());
  const bool ended = rec.wait_end(std::chrono::seconds(30));
  ::kill(-group, SIGKILL);  // the sleeping grandchild
  ASSERT_TRUE(ended);
  auto events = rec.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "started");
  EXPECT_EQ(events[1].code, std::optional<int>(5));
}

TEST_P(ProcessFacilityTest, DroppingUnstartedEventsReapsTheChild) {
  int pid;
  {
    // Both handles are dropped at the end of the block without start ever being called.
    auto r = facility.spawn(platform::SpawnRequest{"/bin/sleep", {"30"}, plain_environment()});
    ASSERT_TRUE(r.ok()) << r.error();
    pid = r->child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // gone, and not a zombie of ours
}

// loopback_port_accepts must report false when nothing accepts connections on the port.
TEST(StdoutWrite, LoopbackProbeOfAClosedPortFails) {
  // Port 1 is privileged and not listening in the test environment.
  EXPECT_FALSE(platform::loopback_port_accepts(1, 100));
}
