/*
 * Checks the FakeApp double. It records each window operation with its label and argument, and can
 * fail window creation or operations per label. Exit requests go through a run event handler that
 * may prevent them, and queued main-thread tasks wait for drain(). Emitted events, permission sets
 * and restarts are logged for later assertions.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_app.h"

using namespace myrelbrook;
using test_support::FakeApp;
using test_support::WindowOp;

TEST(FakeApp, RecordsWindowOperationsAndDestroyRemovesTheWindow) {
  FakeApp app;
  platform::WindowConfig cfg;
  cfg.label = "startup";
  cfg.url = platform::asset_url("startup.html");
  auto w = app.create_window(cfg);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE((*w)->set_title("T").ok());
  EXPECT_TRUE((*w)->eval("1+1").ok());
  EXPECT_TRUE((*w)->destroy().ok());
  EXPECT_EQ(app.get_window("startup"), nullptr);
  // Calls on a destroyed window fail but are still recorded, which is why show appears last in the
  // list.
  EXPECT_FALSE((*w)->show().ok());
  std::vector<WindowOp> want = {{"startup", "create", "myrelbrook://ui/startup.html"},
                                {"startup", "set_title", "T"},
                                {"startup", "eval", "1+1"},
                                {"startup", "destroy", ""},
                                {"startup", "show", ""}};
  EXPECT_EQ(app.window_ops(), want);
}

TEST(FakeApp, WindowsCanBeMadeToFail) {
  FakeApp app;
  app.fail_window_creation("main", "no main");
  platform::WindowConfig cfg;
  cfg.label = "main";
  auto w = app.create_window(cfg);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "no main");

  cfg.label = "startup";
  // fail_window_ops leaves creation alone; it only makes later calls on that window return the
  // given text.
  app.fail_window_ops("startup", "broken");
  auto s = app.create_window(cfg);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->eval("x").error(), "broken");
}

TEST(FakeApp, ExitRequestsGoThroughTheRunEventHandler) {
  FakeApp app;
  bool refuse = true;
  app.set_run_event_handler([&](platform::App&, platform::RunEvent& e) {
    if (e.kind() == platform::RunEvent::Kind::ExitRequested && refuse) e.prevent();
  });
  app.request_exit(1);
  refuse = false;
  app.request_exit(0);
  // Each request is recorded. Only the one the handler did not prevent is granted, and prevented
  // ones are counted.
  EXPECT_EQ(app.exit_requests(), (std::vector<int>{1, 0}));
  EXPECT_EQ(app.granted_exits(), (std::vector<int>{0}));
  EXPECT_EQ(app.prevented_exits(), 1u);
}

TEST(FakeApp, QueuedMainThreadTasksRunOnDrain) {
  FakeApp app;
  app.set_main_thread_queued(true);
  int ran = 0;
  // The task is posted from another thread and, with queuing on, does not run until drain() runs
  // it and returns how many ran.
  std::thread t([&] { app.run_on_main_thread([&] { ++ran; }); });
  t.join();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(app.drain(), 1u);
  EXPECT_EQ(ran, 1);
}

TEST(FakeApp, RecordsEventsPermissionsAndRestarts) {
  FakeApp app;
  app.emit_all("e", {{"a", 1}});
  platform::PermissionSet set;
  set.identifier = "desktop-instance";
  EXPECT_TRUE(app.add_permission_set(set).ok());
  app.set_permission_error("locked");
  set.identifier = "again";
  // After set_permission_error, adding fails and the set is not recorded, so only the first
  // identifier remains.
  EXPECT_FALSE(app.add_permission_set(set).ok());
  app.restart();
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].payload["a"], 1);
  EXPECT_EQ(app.permission_set_ids(), (std::vector<std::string>{"desktop-instance"}));
  EXPECT_EQ(app.restarts(), 1);
  EXPECT_TRUE(app.wait_until([&] { return app.restarts() == 1; }));
}
