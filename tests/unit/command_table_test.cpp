// The command table: every row granted by the permission sets, and the
// update rows each running their own command.
#include "shell/commands/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>

#include "config/permissions.h"
#include "shell/lifecycle.h"
#include "support/fake_app.h"
#include "update/commands.h"
#include "update/launcher_update_state.h"

namespace myrelbrook::shell {
namespace {

TEST(CommandTable, EveryRowIsGrantedByItsPermissionAndEveryOwnCommandHasARow) {
  // The manifest with an empty key is taken as the command table's own; if several have an empty
  // key, the last one wins.
  const config::PermissionManifest* own = nullptr;
  for (const auto& manifest : config::permission_manifests()) {
    if (manifest.key.empty()) own = &manifest;
  }
  ASSERT_NE(own, nullptr);
  // What the permission sets grant once the local server listens.
  config::CommandAcl acl;
  // add_permission_set must succeed before acl.keys() is read as the list of every command name
  // the set grants.
  ASSERT_TRUE(acl.add_permission_set(config::desktop_instance_permission_set(8080)).ok());
  const auto granted = acl.keys();

  std::set<std::string> rows;
  for (const auto& row : command_table()) {
    SCOPED_TRACE(row.name);
    // insert reports false for a name already seen, which flags two rows sharing one name.
    EXPECT_TRUE(rows.insert(row.name).second) << "two rows of one name";
    // Each row must name a permission in the own manifest, that permission must allow the row's
    // name, the combined ACL must grant it, and its handler must be set.
    auto permission = own->permissions.find(row.permission);
    ASSERT_NE(permission, own->permissions.end()) << row.permission;
    const auto& allow = permission->second.allow;
    EXPECT_NE(std::find(allow.begin(), allow.end(), row.name), allow.end()) << row.permission;
    EXPECT_NE(std::find(granted.begin(), granted.end(), row.name), granted.end());
    EXPECT_NE(row.handler, nullptr);
  }
  // The reverse check: every command an own permission allows needs exactly one row, so a granted
  // command without a handler fails here.
  for (const auto& [name, permission] : own->permissions) {
    for (const auto& command : permission.allow) EXPECT_EQ(rows.count(command), 1u) << command << " has no row";
  }
}

TEST(UpdateCommandDispatch, CancelAnswersNullOnTheMainThread) {
  test_support::FakeApp app;
  // The lifecycle callback ignores its text; it is only needed to build the LifecycleState that
  // the update state holds.
  auto lifecycle = LifecycleState::create([](const std::string&) {});
  auto state = std::make_shared<update::LauncherUpdateState>(lifecycle);
  app.state().manage(state);
  std::promise<Result<nlohmann::json>> answer;
  // The extra argument checks that cancel ignores whatever it is sent.
  platform::InvokeRequest request{kCancelLauncherUpdateCommand, {{"ignored", 1}}, "main", ""};
  // invoke_handler returns true when it claims the name; the answer comes through the responder,
  // so the test waits on a promise for it.
  ASSERT_TRUE(invoke_handler(app, request, [&](Result<nlohmann::json> r) { answer.set_value(std::move(r)); }));
  auto future = answer.get_future();
  // The ten-second bound turns a lost answer into a failure instead of a hung test.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = future.get();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->is_null());
  // A single cancel leaves the shared cancel generation at 1.
  EXPECT_EQ(state->cancel_generation->load(), 1u);

  platform::InvokeRequest other{"something_else", nlohmann::json::object(), "main", ""};
  // A name outside the update commands is not claimed, so invoke_handler returns false.
  EXPECT_FALSE(invoke_handler(app, other, [](Result<nlohmann::json>) {}));
}

TEST(UpdateCommandDispatch, EachNameRunsItsOwnCommand) {
  // With the update state but no native context each command gives its own answer.
  struct Case {
    std::string command;
    std::string answer;  // the JSON text, or the error text
    bool is_error;
  };
  // Expected answers without a native context: prepare fails with the no-facility text, install
  // answers JSON false and cancel answers JSON null.
  const std::vector<Case> cases = {
      {kPrepareLauncherUpdateCommand, update::kNoFacilityText, true},
      {kInstallLauncherUpdateCommand, "false", false},
      {kCancelLauncherUpdateCommand, "null", false},
  };
  test_support::FakeApp app;
  auto state = std::make_shared<update::LauncherUpdateState>(LifecycleState::create([](const std::string&) {}));
  app.state().manage(state);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::promise<Result<nlohmann::json>> answer;
    platform::InvokeRequest request{c.command, nlohmann::json::object(), "main", ""};
    ASSERT_TRUE(invoke_handler(app, request, [&](Result<nlohmann::json> r) { answer.set_value(std::move(r)); }));
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto got = future.get();
    // An error is compared by its text and a success by its compact dump, which is why the
    // expected answers are the strings false and null.
    ASSERT_EQ(!got.ok(), c.is_error);
    EXPECT_EQ(got.ok() ? got->dump() : got.error(), c.answer);
  }
}

}  // namespace
}  // namespace myrelbrook::shell
