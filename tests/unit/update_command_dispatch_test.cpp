// The three update commands join the dispatcher; others pass on.
#include "shell/update_command_dispatch.h"

#include <gtest/gtest.h>

#include <future>

#include "shell/launcher_update_state.h"
#include "shell/lifecycle.h"
#include "support/fake_app.h"
#include "update/update_commands.h"

namespace myrelbrook::shell {
namespace {

// The cancel command is taken by the dispatcher, which returns true, and answers null through the
// callback; its arguments are ignored and the cancel counter moves from 0 to 1.
TEST(UpdateCommandDispatch, CancelAnswersNullOnTheMainThread) {
  test_support::FakeApp app;
  auto lifecycle = LifecycleState::create([](const std::string&) {});
  auto state = std::make_shared<LauncherUpdateState>(lifecycle);
  app.state().manage(state);
  std::promise<Result<nlohmann::json>> answer;
  platform::InvokeRequest request{kCancelLauncherUpdateCommand, {{"ignored", 1}}, "main", ""};
  ASSERT_TRUE(invoke_update_command(app, request, [&](Result<nlohmann::json> r) { answer.set_value(std::move(r)); }));
  auto future = answer.get_future();
  // The 10-second wait turns a callback that is never called into a failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = future.get();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->is_null());
  EXPECT_EQ(state->cancel_generation->load(), 1u);

  // A name that is not an update command is not taken: the dispatcher returns false and the
  // callback is not needed.
  platform::InvokeRequest other{"something_else", nlohmann::json::object(), "main", ""};
  EXPECT_FALSE(invoke_update_command(app, other, [](Result<nlohmann::json>) {}));
}

// With no native context in the app state, prepare fails with kNoFacilityText, install answers
// false and cancel answers null.
TEST(UpdateCommandDispatch, EachNameRunsItsOwnCommand) {
  // With the update state but no native context each command gives its own answer.
  struct Case {
    std::string command;
    std::string answer;  // the JSON text, or the error text
    bool is_error;
  };
  const std::vector<Case> cases = {
      {kPrepareLauncherUpdateCommand, update::kNoFacilityText, true},
      {kInstallLauncherUpdateCommand, "false", false},
      {kCancelLauncherUpdateCommand, "null", false},
  };
  test_support::FakeApp app;
  auto state = std::make_shared<LauncherUpdateState>(LifecycleState::create([](const std::string&) {}));
  app.state().manage(state);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::promise<Result<nlohmann::json>> answer;
    platform::InvokeRequest request{c.command, nlohmann::json::object(), "main", ""};
    ASSERT_TRUE(invoke_update_command(app, request, [&](Result<nlohmann::json> r) { answer.set_value(std::move(r)); }));
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto got = future.get();
    // A success is compared by its JSON dump, a failure by its error text.
    ASSERT_EQ(!got.ok(), c.is_error);
    EXPECT_EQ(got.ok() ? got->dump() : got.error(), c.answer);
  }
}

}  // namespace
}  // namespace myrelbrook::shell
