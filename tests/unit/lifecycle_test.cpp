/*
 * Exercises LifecycleState: how stop actions are registered, replaced and run, how close_all and
 * force_close_all behave, how server and startup failures are stored, and how update-install
 * guards and restarts fit in. Each table case runs its steps on a fresh Fixture, whose note() log
 * records reports, stops, results and markers in call order. run_cases then compares the
 * normalized log, the stored failure and the final phase. The concurrency tests repeat races for
 * 200 rounds. The re-entrancy test runs inside within_bound, so a self-deadlock aborts instead of
 * hanging.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "config/native_context.h"
#include "shell/lifecycle.h"
#include "support/fake_app.h"

using namespace myrelbrook;
using shell::LifecyclePhase;
using shell::LifecycleState;
using shell::StopAction;
using shell::UpdateInstallGuard;

namespace {

// Shared scaffolding for one case: the state's reporter and every helper write into log through
// note(), so expected logs read as a timeline of calls and callbacks.
struct Fixture {
  // Guards log in both note() and normalized(), so entries stay consistent if a stop action or
  // reporter runs on another thread.
  std::mutex mutex;
  std::vector<std::string> log;
  std::shared_ptr<LifecycleState> state;
  // Holds what begin_update_install() returned; cases reset it to release the installation and
  // watch which stops follow.
  std::optional<UpdateInstallGuard> guard;
  test_support::FakeApp app;

  Fixture() {
    state = LifecycleState::create([this](const std::string& reason) { note("report:" + reason); });
  }
  void note(std::string s) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(s));
  }
  // The name is captured by value and logged as "stop:<name>", so cases like "main#1"/"main#2" can
  // tell two actions under one key apart.
  StopAction action(const std::string& name) {
    return StopAction([this, name] { note("stop:" + name); });
  }
  void reg(std::initializer_list<const char*> keys) {
    // Each key doubles as the logged name of its action.
    for (const char* k : keys) state->register_stop_action(k, action(k));
  }
  // Brackets the actions close_all runs: "close_all", the stops, then its answer.
  void close_all() {
    note("close_all");
    note(state->close_all() ? "->true" : "->false");
  }
  void begin() {
    // Logs "begin:guard" when an installation started and "begin:none" when it was refused.
    guard = state->begin_update_install();
    note(std::string("begin:") + (guard ? "guard" : "none"));
  }
  void finish() {
    Status st = state->finish_startup();
    // A failed finish logs the error text, e.g. "finish:boot" after
    // record_startup_failure("boot").
    note(st.ok() ? "finish:ok" : "finish:" + st.error());
  }
  // Places a NativeContext carrying the given update_mode into the fake app's state;
  // RestartAfterUpdate compares modes 0 and 1 through it.
  void set_update_mode(std::uint8_t mode) {
    auto ctx = std::make_shared<config::NativeContext>();
    ctx->update_mode = mode;
    app.state().manage(ctx);
  }
  // Stop actions other than "sidecar" run in no defined order: sort each run of them.
  std::vector<std::string> normalized() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out = log;
    // rfind(prefix, 0) == 0 is a starts-with test; "stop:sidecar" is excluded because its position
    // in the log is asserted exactly.
    auto is_window_stop = [](const std::string& s) { return s.rfind("stop:", 0) == 0 && s != "stop:sidecar"; };
    for (auto it = out.begin(); it != out.end();) {
      if (!is_window_stop(*it)) {
        ++it;
        continue;
      }
      // Finds the end of a run of consecutive window stops, e.g. "stop:sidecar, stop:startup,
      // stop:main, ->true" yields the run [startup, main], sorted to main, startup, while sidecar
      // stays in place.
      auto end = std::find_if_not(it, out.end(), is_window_stop);
      std::sort(it, end);
      it = end;
    }
    return out;
  }
};

// One scenario: its steps, the expected normalized log, the expected stored_failure (nullopt for
// none) and the expected final phase.
struct Case {
  const char* name;
  std::function<void(Fixture&)> steps;
  std::vector<std::string> log;
  std::optional<std::string> failure;
  LifecyclePhase phase;
};

// Joins entries with " | " (a trailing one included) for a readable failure message.
std::string show(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += e + " | ";
  return s;
}

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Fixture per case keeps state, log and guard from leaking between cases.
    Fixture f;
    c.steps(f);
    EXPECT_EQ(f.normalized(), c.log) << show(f.normalized());
    EXPECT_EQ(f.state->stored_failure(), c.failure);
    EXPECT_EQ(f.state->phase(), c.phase);
  }
}

// Runs fn on its own thread; a hang past the bound aborts instead of blocking CI.
void within_bound(std::function<void()> fn) {
  // The promise lives in a shared_ptr so the detached thread can still call set_value after
  // within_bound has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  // A detached thread cannot be joined or cancelled, so on a 20-second timeout the only way out is
  // to abort the process.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock";
    std::abort();
  }
}

}  // namespace

TEST(Lifecycle, RegisteringStopActions) {
  run_cases({
      {"while Closing the action runs at once and is not stored",
       [](Fixture& f) {
         // With nothing registered, close_all enters Closing and answers true; an action
         // registered afterwards runs at once, outside any close_all bracket.
         f.close_all();
         f.reg({"main"});
         f.close_all();
       },
       {"close_all", "->true", "stop:main", "close_all", "->true"}, std::nullopt, LifecyclePhase::Closing},
      {"a second action under a key runs the first once and keeps the second",
       [](Fixture& f) {
         // Replacing the action under "main" runs main#1 immediately, before close_all ever runs.
         f.state->register_stop_action("main", f.action("main#1"));
         f.state->register_stop_action("main", f.action("main#2"));
         f.close_all();
       },
       {"stop:main#1", "close_all", "stop:main#2", "->true"}, std::nullopt, LifecyclePhase::Closing},
      {"remove_and_stop runs only that action, once",
       [](Fixture& f) {
         f.reg({"startup", "main"});
         f.state->remove_and_stop("startup");
         // The key is already gone, so this second call logs no second "stop:startup".
         f.state->remove_and_stop("startup");
         f.close_all();
       },
       {"stop:startup", "close_all", "stop:main", "->true"}, std::nullopt, LifecyclePhase::Closing},
  });
}

TEST(Lifecycle, CloseAllStopsTheServerFirstButNothingWhileAnUpdateInstalls) {
  run_cases({
      {"the server stops before the windows",
       [](Fixture& f) {
         f.reg({"startup", "main", "sidecar"});
         // Expected: sidecar strictly first, then the window stops, which normalization sorts.
         f.close_all();
       },
       {"close_all", "stop:sidecar", "stop:main", "stop:startup", "->true"}, std::nullopt, LifecyclePhase::Closing},
      {"during an installation it answers false and stops nothing",
       [](Fixture& f) {
         f.reg({"sidecar", "main"});
         f.begin();
         // The answer is false, nothing stops, and the phase stays UpdateInstalling.
         f.close_all();
       },
       {"begin:guard", "close_all", "->false"}, std::nullopt, LifecyclePhase::UpdateInstalling},
      {"after the guard's release it stops everything",
       [](Fixture& f) {
         f.reg({"sidecar", "main"});
         f.begin();
         f.close_all();
         // Releasing the guard by itself stops nothing: no entry appears until the next close_all.
         f.guard.reset();
         f.close_all();
       },
       {"begin:guard", "close_all", "->false", "close_all", "stop:sidecar", "stop:main", "->true"}, std::nullopt,
       LifecyclePhase::Closing},
      {"twice: the second finds nothing and answers true",
       [](Fixture& f) {
         f.reg({"sidecar"});
         f.close_all();
         f.close_all();
       },
       {"close_all", "stop:sidecar", "->true", "close_all", "->true"}, std::nullopt, LifecyclePhase::Closing},
      {"force_close_all closes even while installing; the guard's release changes nothing",
       [](Fixture& f) {
         f.reg({"sidecar", "main"});
         f.begin();
         // Stops everything despite the live guard; the later finish_startup reports
         // kStartupCancelled.
         f.state->force_close_all();
         f.guard.reset();
         f.finish();
       },
       {"begin:guard", "stop:sidecar", "stop:main", std::string("finish:") + shell::kStartupCancelled},
       std::nullopt, LifecyclePhase::Closing},
  });
}

TEST(Lifecycle, ServerFailures) {
  run_cases({
      {"after start-up: everything stops, then one report; the first failure wins",
       [](Fixture& f) {
         f.reg({"sidecar", "main"});
         f.finish();
         // After start-up, the failure stops sidecar then main and reports once; the second
         // failure is neither reported nor stored.
         f.state->record_server_failure("first");
         f.state->record_server_failure("second");
       },
       {"finish:ok", "stop:sidecar", "stop:main", "report:first"}, "first", LifecyclePhase::Closing},
      {"during start-up: stored only, seen by startup_outcome",
       [](Fixture& f) {
         f.reg({"sidecar", "startup"});
         // Before start-up has finished, the failure is only stored: no stop is logged, and
         // startup_outcome and finish both return it.
         f.state->record_server_failure("early");
         Status st = f.state->startup_outcome();
         f.note("outcome:" + st.error());
         f.finish();
       },
       {"outcome:early", "finish:early"}, "early", LifecyclePhase::Running},
      {"after mark_server_stop_expected nothing is stored",
       [](Fixture& f) {
         f.reg({"sidecar", "main"});
         f.finish();
         // After this, the failure is neither stored nor reported and leaves the phase Running;
         // only the sidecar stop is logged.
         f.state->mark_server_stop_expected();
         f.state->record_server_failure("exit");
       },
       {"finish:ok", "stop:sidecar"}, std::nullopt, LifecyclePhase::Running},
      {"while Closing nothing is stored",
       [](Fixture& f) {
         f.close_all();
         f.state->record_server_failure("late");
       },
       {"close_all", "->true"}, std::nullopt, LifecyclePhase::Closing},
      {"during an installation before start-up finished: main and sidecar stop at release, no report",
       [](Fixture& f) {
         f.reg({"sidecar", "main", "startup"});
         f.begin();
         // During installation the failure is stored but held back; at release sidecar and main
         // stop, startup is kept and no report is made.
         f.state->record_server_failure("x");
         f.note("released");
         f.guard.reset();
       },
       {"begin:guard", "released", "stop:sidecar", "stop:main"}, "x", LifecyclePhase::Running},
      {"during an installation after start-up finished: everything stops at release, then the report",
       [](Fixture& f) {
         f.reg({"sidecar", "main", "startup"});
         f.finish();
         // Here start-up finished first, so release stops all three, then reports, and the phase
         // becomes Closing.
         f.begin();
         f.state->record_server_failure("x");
         f.note("released");
         f.guard.reset();
       },
       {"finish:ok", "begin:guard", "released", "stop:sidecar", "stop:main", "stop:startup", "report:x"}, "x",
       LifecyclePhase::Closing},
      {"finish_startup with a stored failure: not finished, a later server failure is ignored",
       [](Fixture& f) {
         f.reg({"sidecar", "main"});
         // Stops sidecar and main at once; finish then returns "boot", startup_finished stays
         // false and the later server failure changes nothing.
         f.state->record_startup_failure("boot");
         f.finish();
         f.state->record_server_failure("later");
         f.note(f.state->startup_finished() ? "finished" : "not finished");
       },
       {"stop:sidecar", "stop:main", "finish:boot", "not finished"}, "boot", LifecyclePhase::Running},
  });
}

TEST(Lifecycle, StartupFailures) {
  run_cases({
      {"in Running: main and sidecar stop, startup stays; a later failure replaces",
       [](Fixture& f) {
         f.reg({"startup", "main", "sidecar"});
         // In Running, sidecar and main stop on the first failure only; the second replaces the
         // stored text with "two".
         f.state->record_startup_failure("one");
         f.state->record_startup_failure("two");
         f.close_all();
       },
       {"stop:sidecar", "stop:main", "close_all", "stop:startup", "->true"}, "two", LifecyclePhase::Closing},
      {"in Closing: nothing stored",
       [](Fixture& f) {
         f.close_all();
         // Ignored while Closing; finish then reports cancellation.
         f.state->record_startup_failure("gone");
         f.finish();
       },
       {"close_all", "->true", std::string("finish:") + shell::kStartupCancelled}, std::nullopt,
       LifecyclePhase::Closing},
      {"while installing: stored, nothing stops until the release",
       [](Fixture& f) {
         f.reg({"startup", "sidecar"});
         f.begin();
         // Stored while installing, but the sidecar stop waits for the guard's release and startup
         // is kept.
         f.state->record_startup_failure("s");
         f.note("released");
         f.guard.reset();
       },
       {"begin:guard", "released", "stop:sidecar"}, "s", LifecyclePhase::Running},
  });
}

TEST(Lifecycle, BeginUpdateInstallRefusals) {
  run_cases({
      {"a stored failure refuses",
       [](Fixture& f) {
         f.state->record_server_failure("x");
         // Any stored failure makes begin_update_install return an empty optional.
         f.begin();
       },
       {"begin:none"}, "x", LifecyclePhase::Running},
      {"Closing refuses",
       [](Fixture& f) {
         f.close_all();
         f.begin();
       },
       {"close_all", "->true", "begin:none"}, std::nullopt, LifecyclePhase::Closing},
      {"a running installation refuses a second one",
       [](Fixture& f) {
         f.begin();
         auto second = f.state->begin_update_install();
         f.note(second ? "second:guard" : "second:none");
       },
       {"begin:guard", "second:none"}, std::nullopt, LifecyclePhase::UpdateInstalling},
      {"a moved guard releases once",
       [](Fixture& f) {
         f.begin();
         // The moved-from optional's reset must not end the installation; the moved guard's first
         // release ends it, the second does nothing.
         UpdateInstallGuard moved = std::move(*f.guard);
         f.guard.reset();
         f.note(f.state->phase() == LifecyclePhase::UpdateInstalling ? "still installing" : "ended");
         moved.release();
         moved.release();
       },
       {"begin:guard", "still installing"}, std::nullopt, LifecyclePhase::Running},
  });
}

TEST(Lifecycle, RestartAfterUpdate) {
  // One restart scenario: update mode, install result, expected restart count, final phase and
  // log.
  struct R {
    const char* name;
    std::uint8_t mode;
    Result<bool> result;
    int restarts;
    LifecyclePhase phase;
    std::vector<std::string> log;
  };
  std::vector<R> rows = {
      {"mode 0, installed", 0, true, 0, LifecyclePhase::Running, {"begin:guard"}},
      {"mode 1, installed", 1, true, 1, LifecyclePhase::Closing, {"begin:guard", "stop:sidecar", "stop:main"}},
      {"mode 1, not installed", 1, false, 0, LifecyclePhase::Running, {"begin:guard"}},
      {"mode 1, error", 1, make_error("bad"), 0, LifecyclePhase::Running, {"begin:guard"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    f.set_update_mode(r.mode);
    f.reg({"sidecar", "main"});
    f.begin();
    // The guard is moved in, so releasing the installation is left to restart_after_update.
    f.state->restart_after_update(f.app, std::move(*f.guard), r.result);
    EXPECT_EQ(f.app.restarts(), r.restarts);
    EXPECT_EQ(f.state->phase(), r.phase);
    EXPECT_EQ(f.normalized(), r.log) << show(f.normalized());
  }
}

TEST(Lifecycle, ReporterWritesOneLineAndAsksForExitOne) {
  test_support::FakeApp app;
  auto state = LifecycleState::create(shell::make_server_stopped_reporter(app));
  // Start-up must be finished first; otherwise the failure would only be stored and never reach
  // the reporter.
  ASSERT_TRUE(state->finish_startup().ok());
  ::testing::internal::CaptureStderr();
  state->record_server_failure("crashed");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Launcher server stopped: crashed\n");
  EXPECT_EQ(app.exit_requests(), std::vector<int>{1});
}

TEST(LifecycleConcurrency, OneStopActionFromTwoThreadsRunsOnce) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> calls = 0;
    // The copy shares run-once state with the original, so two threads running the pair still call
    // the callback exactly once.
    StopAction action([&] { ++calls; });
    StopAction copy = action;
    // The barrier releases both threads together to widen the race window.
    std::barrier start(2);
    std::thread a([&] {
      start.arrive_and_wait();
      action.run();
    });
    std::thread b([&] {
      start.arrive_and_wait();
      shell::run_stop_action(copy);
    });
    a.join();
    b.join();
    ASSERT_EQ(calls.load(), 1);
    EXPECT_FALSE(action.pending());
  }
}

TEST(LifecycleConcurrency, TwoServerFailuresRacingCloseAll) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> reports = 0, sidecar = 0, main = 0;
    auto state = LifecycleState::create([&](const std::string&) { ++reports; });
    state->register_stop_action("sidecar", StopAction([&] { ++sidecar; }));
    state->register_stop_action("main", StopAction([&] { ++main; }));
    ASSERT_TRUE(state->finish_startup().ok());
    // Three parties: two failures and a close_all released at the same moment, in any
    // interleaving.
    std::barrier start(3);
    std::thread a([&] {
      start.arrive_and_wait();
      state->record_server_failure("a");
    });
    std::thread b([&] {
      start.arrive_and_wait();
      state->record_server_failure("b");
    });
    std::thread c([&] {
      start.arrive_and_wait();
      EXPECT_TRUE(state->close_all());
    });
    a.join();
    b.join();
    c.join();
    // Whichever thread wins, each stop action runs exactly once.
    ASSERT_EQ(sidecar.load(), 1);
    ASSERT_EQ(main.load(), 1);
    // A failure stored before close_all is reported once; after it, none is stored.
    ASSERT_EQ(reports.load(), state->stored_failure() ? 1 : 0);
    ASSERT_LE(reports.load(), 1);
  }
}

TEST(LifecycleConcurrency, CallbacksMayCallBackIntoTheLifecycle) {
  within_bound([] {
    std::shared_ptr<LifecycleState> state;
    std::atomic<int> late_runs = 0;
    // Callbacks reach the state through weak, which is assigned after create returns and before
    // any callback can run.
    std::weak_ptr<LifecycleState> weak;
    state = LifecycleState::create([&](const std::string&) {
      // What the real reporter leads to: an exit request whose handler closes all.
      if (auto s = weak.lock()) {
        EXPECT_TRUE(s->close_all());
      }
    });
    weak = state;
    state->register_stop_action("sidecar", StopAction([&] {
      auto s = weak.lock();
      // Inside the stop, the state already reports Closing and the failure is already stored.
      EXPECT_TRUE(s->is_closing());
      s->record_server_failure("again");
      // Registered while Closing, so this action runs at once; late_runs ends at one.
      s->register_stop_action("late", StopAction([&] { ++late_runs; }));
      EXPECT_TRUE(s->stored_failure().has_value());
    }));
    // Removes a key that was never registered, from inside another stop action.
    state->register_stop_action("main", StopAction([&] { weak.lock()->remove_and_stop("startup"); }));
    ASSERT_TRUE(state->finish_startup().ok());
    state->record_server_failure("died");
    EXPECT_EQ(late_runs.load(), 1);
    // The re-entrant "again" failure neither replaces "died" nor causes a second report chain.
    EXPECT_EQ(state->stored_failure(), "died");
  });
}
