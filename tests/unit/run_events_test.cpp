/*
 * Drives shell::handle_run_event through a FakeApp and checks exits, exit requests, window closes
 * and stop signals. For each, it checks whether the event is prevented, which exits are raised or
 * granted, which stop actions ran and what the start-up log holds. Each case builds a fresh World,
 * which installs the handler and optionally manages the LifecycleState in the app state. The World
 * also registers two recording stop actions and optionally takes an update-install guard. With the
 * lifecycle unmanaged, the handler lets every event pass untouched. While the guard is held,
 * closes and exit requests are refused.
 */
#include <gtest/gtest.h>

#include "shell/lifecycle.h"
#include "shell/startup/run_events.h"
#include "shell/startup/startup_log.h"
#include "support/fake_app.h"
#include "support/temp_tree.h"

using namespace myrelbrook;
using platform::RunEvent;
using shell::LifecycleState;
using shell::StopAction;

namespace {

// Stop actions are registered as sidecar then startup, and every row that stops anything expects
// that same order in stopped.
struct World {
  test_support::FakeApp app;
  std::shared_ptr<LifecycleState> lifecycle = LifecycleState::create(nullptr);
  std::vector<std::string> stopped;
  // While this holds a guard the lifecycle counts as installing; resetting it ends the install, as
  // InstallingRefusesUntilTheGuardIsReleased relies on.
  std::optional<shell::UpdateInstallGuard> guard;

  explicit World(bool managed, bool installing) {
    app.set_run_event_handler(shell::handle_run_event);
    if (managed) app.state().manage(lifecycle);
    for (const char* key : {"sidecar", "startup"})
      lifecycle->register_stop_action(key, StopAction([this, key] { stopped.push_back(key); }));
    if (installing) guard = lifecycle->begin_update_install();
  }
};

}  // namespace

TEST(HandleRunEvent, Table) {
  enum class Ev { Exiting, ExitRequested, Close };
  struct Row {
    const char* name;
    bool managed;
    bool installing;
    Ev event;
    std::string label;
    bool prevented;
    std::vector<int> exits;  // exit requests raised by the handler
    std::vector<std::string> stopped;
  };
  // Unmanaged, even closing startup raises no exit. Managed, only the exact labels startup and
  // main raise exit 0, and case matters: Startup and probe do nothing.
  const std::vector<Row> rows = {
      {"nothing registered: exit request ignored", false, false, Ev::ExitRequested, "", false, {}, {}},
      {"nothing registered: close ignored", false, false, Ev::Close, "startup", false, {}, {}},
      {"exiting closes all", true, false, Ev::Exiting, "", false, {}, {"sidecar", "startup"}},
      {"exiting while installing stops nothing", true, true, Ev::Exiting, "", false, {}, {}},
      {"exit request closes all", true, false, Ev::ExitRequested, "", false, {}, {"sidecar", "startup"}},
      {"exit request while installing is refused", true, true, Ev::ExitRequested, "", true, {}, {}},
      {"closing startup exits with 0", true, false, Ev::Close, "startup", false, {0}, {"sidecar", "startup"}},
      {"closing main exits with 0", true, false, Ev::Close, "main", false, {0}, {"sidecar", "startup"}},
      {"closing while installing is refused", true, true, Ev::Close, "main", true, {}, {}},
      {"another label does nothing", true, false, Ev::Close, "probe", false, {}, {}},
      {"labels are exact", true, false, Ev::Close, "Startup", false, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh World per row keeps stop actions, guards and recorded exits from leaking between
    // rows.
    World w(r.managed, r.installing);
    // Exit requests always carry code 0 here; closes carry the row's label.
    RunEvent event = r.event == Ev::Exiting         ? RunEvent::exiting()
                     : r.event == Ev::ExitRequested ? RunEvent::exit_requested(0)
                                                    : RunEvent::window_close_requested(r.label);
    shell::handle_run_event(w.app, event);
    EXPECT_EQ(event.prevented(), r.prevented);
    EXPECT_EQ(w.app.exit_requests(), r.exits);
    EXPECT_EQ(w.stopped, r.stopped);
  }
}

// Closing startup is not prevented and raises exit 0. Because the lifecycle is already closing,
// that exit request is granted. The later exiting event leaves stopped at one run of each action.
TEST(HandleRunEvent, CloseThenTheFollowingExitGoesThrough) {
  World w(true, false);
  EXPECT_FALSE(w.app.request_window_close("startup"));
  // The exit request raised by the close passes the handler: already closing.
  EXPECT_EQ(w.app.granted_exits(), std::vector<int>{0});
  w.app.send_exiting();
  EXPECT_EQ(w.stopped, (std::vector<std::string>{"sidecar", "startup"}));
}

// While the guard is held, the close returns true, meaning prevented, and the exit request is
// counted once as prevented. After the reset, the same close goes through and its exit 0 is
// granted.
TEST(HandleRunEvent, InstallingRefusesUntilTheGuardIsReleased) {
  World w(true, true);
  EXPECT_TRUE(w.app.request_window_close("main"));
  w.app.request_exit(0);
  EXPECT_EQ(w.app.prevented_exits(), 1u);
  w.guard.reset();
  EXPECT_FALSE(w.app.request_window_close("main"));
  EXPECT_EQ(w.app.granted_exits(), std::vector<int>{0});
}

namespace {

// A run whose start-up log slot is registered; the log itself opens when the
// test says so.
struct SignalWorld : World {
  // Managed only in managed worlds, so an unmanaged run has no log slot for the handler to write
  // to.
  std::shared_ptr<shell::StartupLogSlot> slot = std::make_shared<shell::StartupLogSlot>();
  test::ScratchDir dir;

  SignalWorld(bool managed, bool installing) : World(managed, installing) {
    if (managed) app.state().manage(slot);
  }
  std::string log() {
    // Opened only here, after the event. Opening alone writes the leading newline that every
    // expected text starts with. Lines written before opening are kept and follow that newline.
    EXPECT_TRUE(slot->open(dir.path(), "").ok());
    return test::read_file(shell::startup_log_path(dir.path()));
  }
};

}  // namespace

// send_stop_signal returns whether the event was prevented. Unmanaged: the exit is granted at once
// with nothing stopped or logged. Running: the signal line is logged, both actions stop and exit 0
// is granted. Installing or already closing: the signal is prevented.
TEST(HandleRunEvent, StopSignalTable) {
  struct Row {
    const char* name;
    bool managed;
    bool installing;
    bool closed_before;
    bool prevented;
    std::vector<int> exits;  // exit requests granted
    std::vector<std::string> stopped;
    std::string log;
  };
  // The SIGHUP line the handler writes, preceded by the newline that opening the log adds.
  const std::string said = "\nПолучен сигнал SIGHUP, завершаем работу\n";
  const std::vector<Row> rows = {
      {"nothing registered yet: the exit goes through at once", false, false, false, false, {0}, {}, "\n"},
      {"running: said in the log, then everything stops", true, false, false, false, {0}, {"sidecar", "startup"},
       said},
      {"while an update installs: nothing, as for an exit request", true, true, false, true, {}, {}, "\n"},
      {"already closing: nothing", true, false, true, true, {}, {"sidecar", "startup"}, "\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SignalWorld w(r.managed, r.installing);
    // close_all runs both actions before the signal, which is why that row still lists them in
    // stopped.
    if (r.closed_before) w.lifecycle->close_all();
    EXPECT_EQ(w.app.send_stop_signal("SIGHUP"), r.prevented);
    EXPECT_EQ(w.app.granted_exits(), r.exits);
    EXPECT_EQ(w.stopped, r.stopped);
    EXPECT_EQ(w.log(), r.log);
  }
}

// The sidecar action sends a second signal in the middle of the first stop. That second signal is
// prevented, raises no extra exit and logs nothing. So exactly one exit 0 is requested and
// granted, and only the SIGINT line appears.
TEST(HandleRunEvent, SecondStopSignalDuringTheStopChangesNothing) {
  SignalWorld w(true, false);
  std::optional<bool> second_prevented;
  // The server's stop is where the launcher spends its time while stopping.
  w.lifecycle->register_stop_action("sidecar", StopAction([&] {
    w.stopped.push_back("sidecar");
    second_prevented = w.app.send_stop_signal("SIGTERM");
  }));
  w.stopped.clear();  // the replaced action ran at the registration
  EXPECT_FALSE(w.app.send_stop_signal("SIGINT"));
  EXPECT_EQ(second_prevented, true);
  EXPECT_EQ(w.app.exit_requests(), std::vector<int>{0});
  EXPECT_EQ(w.app.granted_exits(), std::vector<int>{0});
  EXPECT_EQ(w.stopped, (std::vector<std::string>{"sidecar", "startup"}));
  EXPECT_EQ(w.log(), "\nПолучен сигнал SIGINT, завершаем работу\n");
}

// When the log is already open, the signal line is appended after the lines it already holds.
TEST(HandleRunEvent, StopSignalLineWrittenIntoAnOpenLogAfterItsEarlierLines) {
  SignalWorld w(true, false);
  ASSERT_TRUE(w.slot->open(w.dir.path(), "").ok());
  w.slot->write_line("Launcher server ready on 127.0.0.1:8080");
  EXPECT_FALSE(w.app.send_stop_signal("SIGTERM"));
  EXPECT_EQ(test::read_file(shell::startup_log_path(w.dir.path())),
            "\nLauncher server ready on 127.0.0.1:8080\nПолучен сигнал SIGTERM, завершаем работу\n");
}
