/*
 * Checks parse_strict_json against fixed inputs: which JSON number type each numeric text gets,
 * that a repeated key keeps its last value, where nesting depth is cut off, the exact error text
 * with line and column for malformed input, and that surrounding blanks and string escapes are
 * accepted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "update/strict_json.h"

namespace myrelbrook::update {
namespace {

using Type = nlohmann::json::value_t;

// Unsigned integers become number_unsigned, negative ones number_integer, and anything with a
// fraction or exponent number_float; "-0" is also float. Integers just past the 64-bit ranges, one
// above the unsigned maximum or one below the signed minimum, become float rather than failing.
TEST(StrictJson, NumberForms) {
  struct Case {
    const char* text;
    Type type;
  };
  const Case cases[] = {
      {"0", Type::number_unsigned},
      {"-0", Type::number_float},
      {"1.0", Type::number_float},
      {"1e3", Type::number_float},
      {"5E0", Type::number_float},
      {"0.0", Type::number_float},
      {"-7", Type::number_integer},
      {"18446744073709551615", Type::number_unsigned},
      {"-9223372036854775808", Type::number_integer},
      {"-9223372036854775809", Type::number_float},
      {"18446744073709551616", Type::number_float},
  };
  for (const auto& c : cases) {
    auto got = parse_strict_json(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(got->type(), c.type) << c.text;
  }
  // The two boundary values keep their exact integer value, not a rounded float.
  EXPECT_EQ(parse_strict_json("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(parse_strict_json("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
}

// nlohmann's default object keeps keys sorted, so the dump shows "a" first holding the later
// object, with "b" untouched.
TEST(StrictJson, LastDuplicateWins) {
  auto got = parse_strict_json(R"({"a":1,"b":2,"a":{"c":3}})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->dump(), R"({"a":{"c":3},"b":2})");
}

// 127 nested arrays pass and 128 fail; the error column, 128, is the position of the 128th opening
// bracket.
TEST(StrictJson, Depth) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_strict_json(nested(127)).ok());
  auto refused = parse_strict_json(nested(128));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 128");
  // 128 nested objects are refused as well, so objects count toward the same depth.
  std::string objects;
  for (int k = 0; k < 128; ++k) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_FALSE(parse_strict_json(objects).ok());
}

// Columns are 1-based and point at the offending character: in "{}x" column 3 is the x, and for a
// lone surrogate it is the last hex digit of the escape, 7 for one escape and 13 when a second,
// non-low escape follows. Empty input reports column 0, and a leading UTF-8 byte order mark is
// refused.
TEST(StrictJson, Errors) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{}\n\nx", "trailing characters at line 3 column 1"},
      {"\"\\ud800\"", "lone surrogate in hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone surrogate in hex escape at line 1 column 13"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"{\n  \"a\" 1}", "expected `:` at line 2 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto got = parse_strict_json(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(StrictJson, AcceptsBlanksAroundAndEscapes) {
  auto got = parse_strict_json(" \t\r\n{\"k\":\"\\u00e9\\/\\ud83d\\ude00\"}\r\n\n ");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ((*got)["k"], "\xC3\xA9/\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace myrelbrook::update
