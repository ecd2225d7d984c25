#include <gtest/gtest.h>

#include "shell/lifecycle.h"
#include "shell/startup/run_events.h"
#include "support/fake_app.h"

using namespace myrelbrook;
using platform::RunEvent;
using shell::LifecycleState;
using shell::StopAction;

namespace {

struct World {
  test_support::FakeApp app;
  std::shared_ptr<LifecycleState> lifecycle = LifecycleState::create(nullptr);
  std::vector<std::string> stopped;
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
    World w(r.managed, r.installing);
    RunEvent event = r.event == Ev::Exiting         ? RunEvent::exiting()
                     : r.event == Ev::ExitRequested ? RunEvent::exit_requested(0)
                                                    : RunEvent::window_close_requested(r.label);
    shell::handle_run_event(w.app, event);
    EXPECT_EQ(event.prevented(), r.prevented);
    EXPECT_EQ(w.app.exit_requests(), r.exits);
    EXPECT_EQ(w.stopped, r.stopped);
  }
}

TEST(HandleRunEvent, CloseThenTheFollowingExitGoesThrough) {
  World w(true, false);
  EXPECT_FALSE(w.app.request_window_close("startup"));
  // The exit request raised by the close passes the handler: already closing.
  EXPECT_EQ(w.app.granted_exits(), std::vector<int>{0});
  w.app.send_exiting();
  EXPECT_EQ(w.stopped, (std::vector<std::string>{"sidecar", "startup"}));
}

TEST(HandleRunEvent, InstallingRefusesUntilTheGuardIsReleased) {
  World w(true, true);
  EXPECT_TRUE(w.app.request_window_close("main"));
  w.app.request_exit(0);
  EXPECT_EQ(w.app.prevented_exits(), 1u);
  w.guard.reset();
  EXPECT_FALSE(w.app.request_window_close("main"));
  EXPECT_EQ(w.app.granted_exits(), std::vector<int>{0});
}
