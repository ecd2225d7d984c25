/*
 * Tests the start-up wiring: the native context built from fixed build values and inputs, and
 * setup_app. setup_app registers the context, lifecycle and update state in the app, opens the
 * startup window and runs the start-up task on another thread without waiting. Further tests cover
 * how that window shows a stored failure, the posted destroy action, and the shared parts of
 * LauncherUpdateState. FakeApp records created windows, window operations, exit requests and
 * main-thread posts, and each test checks those records.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <latch>
#include <thread>

#include "config/app_config.h"
#include "shell/startup/setup.h"
#include "shell/startup/startup_window.h"
#include "support/fake_app.h"
#include "update/launcher_update_state.h"

using namespace myrelbrook;
using platform::PageLoadEvent;
using shell::LifecycleState;
using test_support::FakeApp;
using test_support::WindowOp;

namespace {

// The second and third fields come back as updates_url and package_manager in the built context.
shell::SetupInput input() { return {"", "https://updates.example", std::string("pacman")}; }

// The start-up task the tests pass: reports its arguments and thread, then waits for release.
struct TaskProbe {
  std::promise<std::tuple<std::string, std::shared_ptr<LifecycleState>, std::thread::id>> started;
  // Holds the task until the test counts down, so the test can see that setup_app returned while
  // the task still runs.
  std::latch release{1};
  // Set as the task returns, so the test can wait for the worker to stop using the probe before it
  // is destroyed.
  std::promise<void> finished;

  shell::StartupTask task() {
    return [this](platform::App&, std::string line, std::shared_ptr<LifecycleState> lifecycle) {
      started.set_value({std::move(line), std::move(lifecycle), std::this_thread::get_id()});
      release.wait();
      finished.set_value();
    };
  }
};

}  // namespace

// With an error in place of the resource folder, the context keeps that error and still fills
// every fixed field. The updater key must match the one in the app config's updater plugin.
TEST(NativeContext, FixedValuesAndInputs) {
  shell::DataRoot root;
  root.data_dir = std::filesystem::path("/d");
  root.cache_dir = std::filesystem::path("/d/cache");
  root.portable = true;
  auto c = shell::build_native_context(input(), make_error("no resources"), root);
  EXPECT_EQ(c.api_url, std::string("https://") + MYRELBROOK_API_HOST);
  EXPECT_EQ(c.profile_id, "");
  EXPECT_EQ(c.profile_channel, "stable");
  EXPECT_EQ(c.game_server_host, MYRELBROOK_GAME_SERVER_HOST);
  EXPECT_EQ(c.game_server_port, "25565");
  EXPECT_EQ(c.manifest_public_key_file, "");
  EXPECT_EQ(c.binary_channel, "stable");
  EXPECT_EQ(c.release_id, "launcher-v0.6.2:44603157386-1:windows-x86_64");
  EXPECT_EQ(c.updater_public_key, config::kUpdaterPublicKey);
  EXPECT_EQ(c.updater_public_key.size(), 152u);
  EXPECT_EQ(c.updater_public_key, config::make_app_config().plugins["updater"]["pubkey"]);
  EXPECT_EQ(c.updates_url, "https://updates.example");
  EXPECT_EQ(c.package_manager, "pacman");
  EXPECT_EQ(c.current_version, "0.6.2");
  EXPECT_EQ(c.target, "linux-x86_64");
  EXPECT_EQ(c.update_mode, 0);
  EXPECT_EQ(*c.data_dir, "/d");
  EXPECT_EQ(*c.cache_dir, "/d/cache");
  EXPECT_EQ(c.resource_dir.error(), "no resources");
  EXPECT_TRUE(c.portable);
}

TEST(SetupApp, RegistersStateOpensTheSplashAndStartsTheTask) {
  FakeApp app;
  app.set_resource_dir(std::filesystem::path("/res"));
  TaskProbe probe;
  ASSERT_TRUE(shell::setup_app(app, input(), probe.task()).ok());

  auto ctx = app.state().try_get<config::NativeContext>();
  auto lifecycle = app.state().try_get<LifecycleState>();
  auto updates = app.state().try_get<update::LauncherUpdateState>();
  // All three are registered, and the update state holds the same lifecycle pointer that was
  // managed.
  ASSERT_TRUE(ctx && lifecycle && updates);
  EXPECT_EQ(updates->lifecycle, lifecycle);
  EXPECT_EQ(*ctx->resource_dir, "/res");
  EXPECT_EQ(ctx->updates_url, "https://updates.example");
  // The test binary is not MSI-packaged: portable, its own folder.
  EXPECT_TRUE(ctx->portable);
  EXPECT_EQ(*ctx->data_dir, std::filesystem::path(MYRELBROOK_BINARY_DIR));

  auto created = app.created_windows();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].label, "startup");
  EXPECT_EQ(created[0].url, "myrelbrook://ui/startup.html");
  EXPECT_EQ(created[0].title, "Myrelbrook Launcher");
  EXPECT_EQ(created[0].width, 1180);
  EXPECT_EQ(created[0].height, 780);
  EXPECT_TRUE(created[0].visible);

  // The task got the empty first line and the managed lifecycle, on another thread; setup did not wait.
  auto future = probe.started.get_future();
  // The timeout makes a task that never starts fail the test instead of hanging it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [line, task_lifecycle, thread] = future.get();
  EXPECT_EQ(line, "");
  EXPECT_EQ(task_lifecycle, lifecycle);
  EXPECT_NE(thread, std::this_thread::get_id());
  // Releasing the latch lets the task return; waiting on finished keeps the probe alive until
  // then.
  probe.release.count_down();
  ASSERT_EQ(probe.finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // The splash is registered to stop: closing destroys it.
  EXPECT_TRUE(lifecycle->close_all());
  EXPECT_EQ(app.get_window("startup"), nullptr);
}

// When the splash window can't be created, setup_app returns that window's error and never runs
// the task.
TEST(SetupApp, AFailingWindowFailsTheHook) {
  FakeApp app;
  app.fail_window_creation("startup", "no display");
  bool ran = false;
  Status st = shell::setup_app(app, input(), [&](platform::App&, std::string, std::shared_ptr<LifecycleState>) {
    ran = true;
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "no display");
  EXPECT_FALSE(ran);
}

// With no task, after finish_startup a server failure prints its line to stderr, requests exit
// code 1 and destroys the splash.
TEST(SetupApp, ServerStopReportAsksForExitOne) {
  FakeApp app;
  ASSERT_TRUE(shell::setup_app(app, input(), nullptr).ok());
  auto lifecycle = app.state().try_get<LifecycleState>();
  ASSERT_TRUE(lifecycle->finish_startup().ok());
  ::testing::internal::CaptureStderr();
  lifecycle->record_server_failure("gone");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Launcher server stopped: gone\n");
  EXPECT_EQ(app.exit_requests(), std::vector<int>{1});
  EXPECT_EQ(app.get_window("startup"), nullptr);
}

// Only Finished loads act, and only once a failure is stored. The first Finished and the Started
// add nothing. Each later Finished adds a set_title then an eval, so ops 1–2 and 3–4 follow the
// creation at 0.
TEST(StartupWindow, PageLoadShowsTheStoredFailureOnFinishedOnly) {
  FakeApp app;
  auto lifecycle = LifecycleState::create(nullptr);
  ASSERT_TRUE(app.create_window(shell::startup_window_config(lifecycle)).ok());
  auto w = app.fake_window("startup");
  w->fire_page_load(PageLoadEvent::Kind::Finished);
  lifecycle->record_startup_failure("boom");
  w->fire_page_load(PageLoadEvent::Kind::Started);
  EXPECT_EQ(app.window_ops("startup").size(), 1u);  // only the creation
  w->fire_page_load(PageLoadEvent::Kind::Finished);
  w->fire_page_load(PageLoadEvent::Kind::Finished);  // a reload shows it again
  auto ops = app.window_ops("startup");
  ASSERT_EQ(ops.size(), 5u);
  for (int i : {1, 3}) {
    EXPECT_EQ(ops[i].op, "set_title");
    EXPECT_EQ(ops[i].arg, "Myrelbrook Launcher — ошибка запуска");
    EXPECT_EQ(ops[i + 1].op, "eval");
    EXPECT_EQ(ops[i + 1].arg, shell::startup_failure_script("boom"));
  }
  EXPECT_EQ(w->title(), "Myrelbrook Launcher — ошибка запуска");
}

TEST(StartupWindow, FailureTextIsAJsonStringLiteral) {
  const std::string script = shell::startup_failure_script("a \"q\" \\ b\nЛог: C:\\x/logs\x01");
  const std::string tail = "document.getElementById('details').textContent = "
                           "\"a \\\"q\\\" \\\\ b\\nЛог: C:\\\\x/logs\\u0001\"; }";
  ASSERT_GE(script.size(), tail.size());
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
  EXPECT_TRUE(script.starts_with("if (document.getElementById('details')) { "));
}

// Even when every window op fails, show_startup_failure still attempts both set_title and eval and
// returns normally.
TEST(StartupWindow, WindowErrorsAreIgnored) {
  FakeApp app;
  ASSERT_TRUE(app.create_window(shell::startup_window_config(LifecycleState::create(nullptr))).ok());
  app.fail_window_ops("startup", "gone");
  shell::show_startup_failure(*app.fake_window("startup"), "x");
  auto ops = app.window_ops("startup");
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[1].op, "set_title");
  EXPECT_EQ(ops[2].op, "eval");
}

// With main-thread queueing on, running the action off the main thread posts the destroy instead
// of doing it. After both run() calls exactly one posted task exists, and draining it destroys the
// window directly, not through a close request.
TEST(StartupWindow, DestroyActionPostsTheDestroyOnce) {
  FakeApp app;
  platform::WindowConfig cfg;
  cfg.label = "startup";
  ASSERT_TRUE(app.create_window(cfg).ok());
  app.set_main_thread_queued(true);
  auto action = shell::destroy_window_action(app, "startup");
  std::thread([&] { action.run(); }).join();
  EXPECT_NE(app.get_window("startup"), nullptr);  // posted, not yet run
  action.run();
  EXPECT_EQ(app.drain(), 1u);
  EXPECT_EQ(app.get_window("startup"), nullptr);
  EXPECT_EQ(app.window_ops("startup").back(), (WindowOp{"startup", "destroy", ""}));
  EXPECT_TRUE(app.close_requests().empty());
}

// Copies share the prepared, lifecycle, counter, gate and sequence objects. In each of 100 rounds,
// two threads holding separate copies race for install_gate after a barrier. Exactly one acquires
// it and bumps install_sequence, and the gate is released for the next round.
TEST(LauncherUpdateState, CopiesShareAndOneThreadGetsThePermit) {
  update::LauncherUpdateState state(LifecycleState::create(nullptr));
  update::LauncherUpdateState copy = state;
  EXPECT_EQ(copy.prepared, state.prepared);
  EXPECT_EQ(copy.lifecycle, state.lifecycle);
  copy.cancel_generation->fetch_add(1);
  EXPECT_EQ(state.cancel_generation->load(), 1u);
  for (int round = 0; round < 100; ++round) {
    std::atomic<int> got = 0;
    std::barrier start(2);
    // Takes the state by value, so each thread holds its own copy and only the shared pointers
    // connect them.
    auto attempt = [&](update::LauncherUpdateState s) {
      start.arrive_and_wait();
      if (s.install_gate->try_acquire()) {
        ++got;
        ++*s.install_sequence;
      }
    };
    std::thread a(attempt, state), b(attempt, copy);
    a.join();
    b.join();
    ASSERT_EQ(got.load(), 1);
    EXPECT_EQ(*state.install_sequence, static_cast<std::uint64_t>(round + 1));
    state.install_gate->release();
  }
}
