// The stop signals in the desktop layer: read on the loop (also one that came
// before it), one exit request however many arrive; the programs we start
// get an empty signal mask and the default actions back; a fatal GLib error
// still writes the child's note.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "gui/gui_support.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "platform/system.h"
#include "platform/updater/installer_handover.h"
#include "support/temp_tree.h"

using namespace guitest;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (bounded) for a file to hold exactly `want`; what it holds at the end.
std::string wait_for_text(const fs::path& p, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = read_text(p);
    if (text == want) break;
    std::this_thread::sleep_for(20ms);
  }
  return text;
}

// The SigBlk and SigIgn masks of a process, from /proc/<pid>/status.
struct SignalMasks {
  std::uint64_t blocked = ~0ull;
  std::uint64_t ignored = ~0ull;
};

SignalMasks masks_of(pid_t pid) {
  SignalMasks masks;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) == 0) masks.blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigIgn:", 0) == 0) masks.ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  return masks;
}

constexpr std::uint64_t bit(int sig) { return 1ull << (sig - 1); }

// A process that has exec'd into sleep (its own name in /proc), so its
// masks are the ones it runs with.
bool is_sleeping(pid_t pid) {
  return read_text("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
}

}  // namespace

TEST_F(GuiTest, StopSignalsFromBeforeTheLoopBecomeOneExitRequest) {
  hold_stop_signals();
  // Both wait, blocked, until the loop reads them.
  std::raise(SIGINT);
  std::raise(SIGHUP);
  ASSERT_TRUE(pending_stop_signal().has_value());
  build_app();
  ASSERT_TRUE(pt::run_until([&] { return exit_code.has_value(); }, kWait));
  pt::run_for(200ms);
  EXPECT_EQ(*exit_code, 0);
  // The lowest signal number is read first.
  EXPECT_EQ(events, (std::vector<std::string>{"stop-signal:SIGHUP", "exit-requested:0", "exiting"}));
  EXPECT_FALSE(pending_stop_signal().has_value());
}

TEST_F(GuiTest, PreventedStopSignalRequestsNoExit) {
  build_app();
  handler = [](App&, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::StopSignal) e.prevent();
  };
  std::raise(SIGTERM);
  ASSERT_TRUE(pt::run_until([&] { return !events.empty(); }, kWait));
  pt::run_for(200ms);
  EXPECT_EQ(events, std::vector<std::string>{"stop-signal:SIGTERM"});
  EXPECT_FALSE(exit_code.has_value());
}

namespace {

// How the process came to hold its signals before it starts programs.
enum class StartedAs {
  // Held from entry, SIGHUP and SIGPIPE ignored later by a library.
  HeldThenIgnored,
  // Started ignoring SIGINT and SIGHUP (a script's background job, nohup):
  // held all the same, and still ignored.
  IgnoringInterruptAndHangup,
};

void ignore_signal(int sig) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(sig, &ignore, nullptr);
}

void default_signal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

// Every way the launcher starts a program of its own, from a process that
// holds the stop signals blocked and ignores some of them and SIGPIPE: the
// program runs with nothing blocked and none of them ignored.
void check_every_start_path(StartedAs started) {
  if (started == StartedAs::IgnoringInterruptAndHangup) {
    ignore_signal(SIGINT);
    ignore_signal(SIGHUP);
    ignore_signal(SIGPIPE);
    hold_stop_signals();
  } else {
    hold_stop_signals();
    ignore_signal(SIGHUP);
    ignore_signal(SIGPIPE);
  }
  const SignalMasks own = masks_of(::getpid());
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ASSERT_NE(own.blocked & bit(sig), 0u) << signal_name(sig);
  ASSERT_NE(own.ignored & bit(SIGHUP), 0u);
  if (started == StartedAs::IgnoringInterruptAndHangup) {
    ASSERT_NE(own.ignored & bit(SIGINT), 0u);
    ASSERT_EQ(own.ignored & bit(SIGTERM), 0u);
  }

  test::ScratchDir dir;
  const fs::path sleeper = dir / "sleeper";
  const fs::path pid_file = dir / "pid";
  test::write_file(sleeper, "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() +
                                ".tmp' '" + pid_file.string() + "'\nexec sleep 60\n");
  fs::permissions(sleeper, fs::perms::owner_all);
  // The script writes its pid (then sleep's) once it runs.
  auto pid_from_file = [&]() -> pid_t {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const std::string text = read_text(pid_file);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  };

  struct Row {
    const char* name;
    std::function<pid_t()> start;  // the started program's pid, -1 on failure
  };
  std::shared_ptr<ChildProcess> server_child;
  std::unique_ptr<ProcessEvents> server_events;
  const std::vector<Row> rows = {
      {"local server (process facility)",
       [&]() -> pid_t {
         ProcessFacility facility;
         auto spawned = facility.spawn(SpawnRequest{sleeper, {}, captured_environment()});
         if (!spawned.ok()) return -1;
         server_child = spawned->child;
         server_events = std::move(spawned->events);
         server_events->start({});
         return pid_from_file();
       }},
      {"installer hand-over",
       [&]() -> pid_t {
         fs::create_directories(dir / "cache");
         const std::string script = test::read_file(sleeper);
         const std::vector<std::uint8_t> bytes(script.begin(), script.end());
         InstallRequest request;
         request.bytes = bytes;
         request.cache_dir = dir / "cache";
         updater::HandOverSeams seams;
         pid_t started = -1;
         seams.exit_success = [&](pid_t pid) { started = pid; };
         seams.exit_failure = [](const std::string&) {};
         if (!updater::hand_over_installer(request, seams).ok() || started < 0) return -1;
         pid_from_file();
         return started;
       }},
      {"system browser (opener)",
       [&]() -> pid_t {
         const char* data_home = std::getenv("XDG_DATA_HOME");
         const char* config_home = std::getenv("XDG_CONFIG_HOME");
         if (data_home == nullptr || config_home == nullptr) return -1;
         fs::create_directories(fs::path(data_home) / "applications");
         fs::create_directories(config_home);
         test::write_file(fs::path(data_home) / "applications" / "sleeping-browser.desktop",
                          "[Desktop Entry]\nType=Application\nName=Sleeping browser\nExec=" + sleeper.string() +
                              " %u\nMimeType=x-scheme-handler/https;\n");
         test::write_file(fs::path(config_home) / "mimeapps.list",
                          "[Default Applications]\nx-scheme-handler/https=sleeping-browser.desktop\n");
         if (!make_system_opener()->open_url("https://login.example.test/").ok()) return -1;
         return pid_from_file();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(pid_file);
    const pid_t pid = row.start();
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!is_sleeping(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(is_sleeping(pid));
    const SignalMasks masks = masks_of(pid);
    EXPECT_EQ(masks.blocked, 0u);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) EXPECT_EQ(masks.ignored & bit(sig), 0u) << signal_name(sig);
    ::kill(pid, SIGKILL);
    // Our own children are collected here; the browser is not ours to wait for.
    if (std::string(row.name).rfind("installer", 0) == 0) ::waitpid(pid, nullptr, 0);
  }
  server_child.reset();
  server_events.reset();
  for (int sig : {SIGINT, SIGHUP, SIGPIPE}) default_signal(sig);
}

}  // namespace

// Each runs in a process of its own (the test runner starts one per test):
// what was ignored at the first hold_stop_signals decides what stays ignored.
TEST(ChildSignals, EveryStartPathGivesTheDefaultMaskAndActions) {
  check_every_start_path(StartedAs::HeldThenIgnored);
}

TEST(ChildSignals, EveryStartPathGivesTheDefaultMaskAndActionsWhenStartedIgnoringInterruptAndHangup) {
  check_every_start_path(StartedAs::IgnoringInterruptAndHangup);
}

// Started ignoring SIGINT and SIGHUP: both are held blocked (a helper
// process inherits them so), read and dropped; the loop goes on, and SIGTERM
// still stops it.
TEST_F(GuiTest, StopSignalsIgnoredAtStartAreDroppedAndTheLoopGoesOn) {
  ignore_signal(SIGINT);
  ignore_signal(SIGHUP);
  hold_stop_signals();
  const SignalMasks own = masks_of(::getpid());
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_NE(own.blocked & bit(sig), 0u) << signal_name(sig);
  EXPECT_EQ(own.ignored & (bit(SIGINT) | bit(SIGHUP)), bit(SIGINT) | bit(SIGHUP));
  // One before the loop and more on it: none is named or ends anything.
  ::kill(::getpid(), SIGINT);
  EXPECT_FALSE(pending_stop_signal().has_value());
  build_app();
  ::kill(::getpid(), SIGHUP);
  ::kill(::getpid(), SIGINT);
  pt::run_for(300ms);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(exit_code.has_value());
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_NE(sigismember(&pending, SIGINT), 1) << "read and dropped, not left waiting";
  EXPECT_NE(sigismember(&pending, SIGHUP), 1);
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(pt::run_until([&] { return exit_code.has_value(); }, kWait));
  EXPECT_EQ(*exit_code, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"stop-signal:SIGTERM", "exit-requested:0", "exiting"}));
  default_signal(SIGINT);
  default_signal(SIGHUP);
}

// GLib's fatal path (g_error, a critical made fatal) still ends the process
// by SIGTRAP, and the child's note reaches its standard input first.
TEST(FatalExit, GlibFatalErrorWritesTheChildsNoteFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string note = "{\"instanceId\":\"0123456789abcdef0123456789abcdef\",\"type\":\"shutdown\"}\n";
  for (bool critical : {false, true}) {
    SCOPED_TRACE(critical ? "critical made fatal" : "g_error");
    // The death test's child runs this body again from the start: the file
    // is named the same in both (the display's own folder, one per run).
    const char* tmp = std::getenv("MYRELBROOK_TEST_TMP");
    const fs::path seen = fs::path(tmp != nullptr ? tmp : fs::temp_directory_path().c_str()) /
                          (critical ? "fatal-note-critical" : "fatal-note-error");
    fs::remove(seen);
    auto fail = [&] {
      write_note_on_fatal_exit();
      ProcessFacility facility;
      auto spawned = facility.spawn(
          SpawnRequest{"/bin/sh", {"-c", "exec /bin/cat > '" + seen.string() + "'"}, captured_environment()});
      if (!spawned.ok()) std::_Exit(90);
      spawned->events->start({});
      spawned->child->set_fatal_exit_stdin(note);
      pt::fail_through_glib(critical);
    };
    EXPECT_EXIT(fail(), ::testing::KilledBySignal(SIGTRAP), "");
    // The dying process closed the pipe: cat has written what it got.
    EXPECT_EQ(wait_for_text(seen, note), note);
  }
}
