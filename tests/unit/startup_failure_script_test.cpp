#include <gtest/gtest.h>

#include <string>

#include "shell/startup/startup_window.h"

namespace {

using myrelbrook::shell::startup_failure_script;

// Takes the text after the last textContent assignment and strips the closing "; }", so only the
// quoted literal is left to compare.
std::string literal_of(const std::string& script) {
  const std::string head = "document.getElementById('details').textContent = ";
  const auto at = script.rfind(head);
  EXPECT_NE(at, std::string::npos);
  std::string rest = script.substr(at + head.size());
  EXPECT_TRUE(rest.ends_with("; }"));
  return rest.substr(0, rest.size() - 3);
}

TEST(StartupFailureScript, LineSeparatorsAreEscaped) {
  // U+2026 is a three-byte character next to the two separators and must pass through raw, as must
  // the script and bold tags.
  const std::string text = "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c \xE2\x80\xA6 </script><b>x</b>";
  const std::string literal = literal_of(startup_failure_script(text));
  EXPECT_EQ(literal, "\"a\\u2028b\\u2029c \xE2\x80\xA6 </script><b>x</b>\"");
  EXPECT_EQ(literal.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(literal.find("\xE2\x80\xA9"), std::string::npos);
}

TEST(StartupFailureScript, OtherTextStaysAsItIs) {
  const std::string text = "Лог: C:\\Users\\игрок\\logs\\native-startup.log\n\"quoted\"";
  EXPECT_EQ(literal_of(startup_failure_script(text)),
            "\"Лог: C:\\\\Users\\\\игрок\\\\logs\\\\native-startup.log\\n\\\"quoted\\\"\"");
}

}  // namespace
