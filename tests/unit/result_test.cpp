/*
 * Checks that ManagedState keeps the first object registered per type and returns null for
 * unregistered types, and that Result carries either a value or an error text.
 */
#include <gtest/gtest.h>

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
