/*
 * Covers the platform helpers that need no child process: random identifiers and bytes, the UTF-8
 * validator, executable and resource paths, the per-user data directory taken from environment
 * variables, and the snapshot of the environment taken at capture time. Tests that change
 * variables restore them through EnvGuard when they end.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"

using namespace myrelbrook::platform;
using namespace std::chrono_literals;

TEST(Uuid, IsThirtyTwoLowercaseHexWithVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = uuid_v4_simple();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    }
    // Index 12 holds the version digit and index 16 the variant digit, which must be 8, 9, a or b;
    // 200 calls must give 200 different ids.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomBytes, DeliversTheRequestedCount) {
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_bytes(1000).size(), 1000u);
  // A zero count gives an empty result, and two 32-byte draws are expected to differ.
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(Unicode, ValidationTable) {
  struct Case {
    std::string bytes;
    bool valid;
    const char* what;
  };
  // Accepts an embedded NUL, the code points just below and just above the surrogate range, and
  // U+10FFFF. Rejects encoded surrogates, overlong forms, values past U+10FFFF, bad lead or
  // continuation bytes, and truncated sequences.
  const std::vector<Case> cases = {
      {"", true, "empty"},
      {"https://example.test/a?b=c", true, "ascii"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", true, "cyrillic"},
      {"\xE2\x82\xAC", true, "three bytes"},
      {"\xF0\x9F\x98\x80", true, "four bytes"},
      {"\xEF\xBF\xBF", true, "U+FFFF"},
      {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
      {"\xED\x9F\xBF", true, "U+D7FF, below the surrogates"},
      {"\xEE\x80\x80", true, "U+E000, above the surrogates"},
      {std::string("a\0b", 3), true, "embedded NUL"},
      {"\xED\xA0\x80", false, "encoded high surrogate"},
      {"\xED\xBF\xBF", false, "encoded low surrogate"},
      {"\xED\xA0\xBD\xED\xB8\x80", false, "surrogate pair"},
      {"\x80", false, "lone continuation"},
      {"\xC0\xAF", false, "overlong two bytes"},
      {"\xC1\xBF", false, "overlong C1"},
      {"\xE0\x80\xAF", false, "overlong three bytes"},
      {"\xF0\x80\x80\xAF", false, "overlong four bytes"},
      {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xF5\x80\x80\x80", false, "F5 lead"},
      {"\xFF", false, "FF"},
      {"\xD0", false, "truncated two bytes"},
      {"\xE2\x82", false, "truncated three bytes"},
      {"\xE2\x28\xA1", false, "bad continuation"},
      {"abc\xC3", false, "truncated at end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_unicode(c.bytes), c.valid) << c.what;
  }
}

TEST(Paths, ExecutableAndResourceDir) {
  auto exe = executable_path();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  // The test binary is named unit_tests, and the resource directory is the directory holding it.
  EXPECT_EQ(exe->filename(), "unit_tests");
  auto dir = resource_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, exe->parent_path());
}

namespace {
// Saves a variable on construction and restores it on destruction, unsetting it if it was absent;
// the optional keeps an unset variable apart from an empty one. name_ is kept as given, so the
// string it points to must outlive the guard.
struct EnvGuard {
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> saved_;
};
}  // namespace

// XDG_DATA_HOME is used only when it is set, non-empty and absolute. Otherwise the result is
// .local/share under HOME, and with neither usable the call fails with a message. Each change
// takes effect on the next call.
TEST(Paths, RoamingDataDirIsReadOnEachCall) {
  EnvGuard xdg("XDG_DATA_HOME"), home("HOME");
  setenv("XDG_DATA_HOME", "/data/one", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(roaming_data_dir().value(), "/data/one");
  setenv("XDG_DATA_HOME", "relative/dir", 1);
  EXPECT_EQ(roaming_data_dir().value(), "/home/someone/.local/share");
  setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(roaming_data_dir().value(), "/home/someone/.local/share");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(roaming_data_dir().value(), "/home/someone/.local/share");
  unsetenv("HOME");
  auto missing = roaming_data_dir();
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().empty());
}

TEST(Environment, CaptureIsAFixedCopy) {
  EnvGuard g("MYRELBROOK_CAPTURE_PROBE");
  capture_environment();
  // PATH is in the copy exactly when it is in the live environment at capture time.
  bool had_path = captured_env("PATH").has_value() == (getenv("PATH") != nullptr);
  EXPECT_TRUE(had_path);
  // Later changes do not leak into the copy.
  setenv("MYRELBROOK_CAPTURE_PROBE", "late", 1);
  EXPECT_FALSE(captured_env("MYRELBROOK_CAPTURE_PROBE").has_value());
  auto all = captured_environment();
  for (const auto& [k, v] : all) EXPECT_NE(k, "MYRELBROOK_CAPTURE_PROBE");
}
