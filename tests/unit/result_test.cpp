#include <gtest/gtest.h>

#include "base/io_error.h"
#include "base/managed_state.h"
#include "base/result.h"

using namespace myrelbrook;

TEST(ManagedState, FirstRegistrationStays) {
  platform::ManagedState state;
  EXPECT_TRUE(state.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(state.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*state.try_get<int>(), 1);
  EXPECT_EQ(state.try_get<double>(), nullptr);
}

TEST(Result, CarriesValueOrError) {
  Result<int> good = 3;
  Result<int> bad = make_error("nope");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "nope");
}

TEST(Result, FailurePassesTheErrorOnUnchanged) {
  auto parse = [](bool fail) -> Result<int> {
    if (fail) return make_error("bad number");
    return 7;
  };
  auto twice = [&](bool fail) -> Result<std::string> {
    auto n = parse(fail);
    if (!n) return n.failure();
    return std::to_string(*n * 2);
  };
  auto checked = [&](bool fail) -> Status {
    auto text = twice(fail);
    if (!text) return text.failure();
    return {};
  };
  EXPECT_EQ(*twice(false), "14");
  EXPECT_EQ(twice(true).error(), "bad number");
  EXPECT_TRUE(checked(false).ok());
  EXPECT_EQ(checked(true).error(), "bad number");
}

TEST(IoResult, FailureKeepsTheRecordAndItsCause) {
  auto open = []() -> platform::IoResult<int> { return platform::path_error(platform::os_error(2), "/x"); };
  auto size = [&]() -> platform::IoResult<void> {
    auto fd = open();
    if (!fd) return std::move(fd).failure();
    return {};
  };
  auto got = size();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, open().error().message);
  ASSERT_NE(got.error().cause, nullptr);
  EXPECT_EQ(got.error().cause->os_code, 2);
}
