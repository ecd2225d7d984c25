#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/update_signing.h"
#include "update/canonical_json.h"
#include "update/strict_json.h"

namespace myrelbrook::update {
namespace {

using Type = nlohmann::json::value_t;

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
  EXPECT_EQ(parse_strict_json("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(parse_strict_json("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
}

TEST(StrictJson, LastDuplicateWins) {
  auto got = parse_strict_json(R"({"a":1,"b":2,"a":{"c":3}})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->dump(), R"({"a":{"c":3},"b":2})");
}

TEST(StrictJson, Depth) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_strict_json(nested(127)).ok());
  auto refused = parse_strict_json(nested(128));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int k = 0; k < 128; ++k) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_FALSE(parse_strict_json(objects).ok());
}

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

TEST(CompareUtf16Keys, EdgeCases) {
  struct Case {
    std::string a;
    std::string b;
    bool less;
  };
  const std::string grin = "\xF0\x9F\x98\x80";     // U+1F600
  const std::string grin2 = "\xF0\x9F\x98\x81";    // U+1F601
  const std::string fullwidth = "\xEF\xBC\xA1";    // U+FF21
  const std::string halfwidth = "\xEF\xBD\xA1";    // U+FF61
  const std::string d7ff = "\xED\x9F\xBF";         // U+D7FF
  const Case cases[] = {
      {"", "a", true},         {"", "", false},         {"a", "ab", true},
      {"ab", "a", false},      {"Z", "a", true},        {"a", "Z", false},
      {"xIy", "xiy", true},    {"xiy", "xIy", false},   {"z", "\xC3\xA9", true},
      {"\xC3\xA9", "z", false}, {grin, fullwidth, true}, {fullwidth, grin, false},
      {grin, halfwidth, true}, {d7ff, grin, true},      {grin, d7ff, false},
      {grin, grin2, true},     {grin2, grin, false},    {grin, grin, false},
      {"a/b", "ab", true},     {"B", "a", true},        {"ab", "abc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_utf16_keys(c.a, c.b), c.less) << c.a << " vs " << c.b;
  const char* manifest_keys[] = {"arch", "channel", "kind", "releaseId", "schema",
                                 "sha256", "size", "target", "url", "version"};
  for (std::size_t k = 0; k + 1 < std::size(manifest_keys); ++k) {
    EXPECT_TRUE(compare_utf16_keys(manifest_keys[k], manifest_keys[k + 1])) << manifest_keys[k];
  }
}

std::u16string to_utf16(const std::u32string& text) {
  std::u16string out;
  for (char32_t cp : text) {
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string to_utf8(const std::u32string& text) {
  std::string out;
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

TEST(CompareUtf16Keys, AgreesWithUtf16Reference) {
  std::mt19937 rng(20261213);
  const char32_t pool[] = {U'a', U'b', U'Z', 0xE9, 0x7FF, 0xD7FF, 0xE000, 0xFF21, 0xFFFF, 0x10000, 0x1F600, 0x1F601, 0x10FFFF};
  auto random_key = [&] {
    std::u32string key;
    const int length = static_cast<int>(rng() % 5);
    for (int k = 0; k < length; ++k) key.push_back(pool[rng() % std::size(pool)]);
    return key;
  };
  for (int round = 0; round < 5000; ++round) {
    const auto a = random_key();
    const auto b = random_key();
    EXPECT_EQ(compare_utf16_keys(to_utf8(a), to_utf8(b)), to_utf16(a) < to_utf16(b));
  }
}

std::string canonical(const std::string& text) {
  auto value = parse_strict_json(text);
  EXPECT_TRUE(value.ok()) << text;
  std::string out;
  auto written = write_canonical_json(*value, out);
  return written ? out : "error: " + written.error();
}

TEST(CanonicalJson, WorkedExample) {
  EXPECT_EQ(canonical(R"({ "size": 1048576, "é": 0, "ab": {}, "a\/b": "x\u001Fy", "B": [ true, null, -7 ] })"),
            "{\"B\":[true,null,-7],\"a/b\":\"x\\u001fy\",\"ab\":{},\"size\":1048576,\"\xC3\xA9\":0}");
}

TEST(CanonicalJson, Numbers) {
  struct Case {
    const char* text;
    const char* want;
  };
  const std::string refused = std::string("error: ") + kNoncanonicalNumberText;
  const Case cases[] = {
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {"0", "0"},
      {"-1", "-1"},
      {"9007199254740992", nullptr},
      {"-9007199254740992", nullptr},
      {"18446744073709551615", nullptr},
      {"-0", nullptr},
      {"0.0", nullptr},
      {"1.0", nullptr},
      {"1e3", nullptr},
      {"5E0", nullptr},
      {"{\"a\":[[1,2.5]]}", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.text), c.want ? std::string(c.want) : refused) << c.text;
}

TEST(CanonicalJson, Escapes) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"("\"")", R"("\"")"},
      {R"("\\")", R"("\\")"},
      {R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
      {R"("\u0000\u000B\u001B\u001f")", R"("\u0000\u000b\u001b\u001f")"},
      {R"("\u0009")", R"("\t")"},
      {R"("\/")", R"("/")"},
      {R"("\u007f")", "\"\x7F\""},
      {R"("\u00e9")", "\"\xC3\xA9\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[{},[]]", "[{},[]]"},
      {R"({"b":{"d":1,"c":[]},"a":null})", R"({"a":null,"b":{"c":[],"d":1}})"},
      {"{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBD\xA1\":2}", "{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBD\xA1\":2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.text), c.want) << c.text;
}

TEST(CanonicalJson, FixedPointAndBlanksDoNotMatter) {
  const std::string a = canonical("{\n \"z\" : [1, {\"y\":\"\\u00e9\"}],\t\"a\":true }");
  const std::string b = canonical(R"({"a":true,"z":[1,{"y":"é"}]})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(canonical(a), a);
}

TEST(CanonicalJson, PartialOutputStaysOnFailure) {
  std::string buffer = "prefix";
  auto value = parse_strict_json(R"({"a":1,"b":1.5,"c":2})");
  ASSERT_TRUE(value.ok());
  auto written = write_canonical_json(*value, buffer);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kNoncanonicalNumberText);
  EXPECT_EQ(buffer, "prefix{\"a\":1,\"b\":");
}

// Random manifests with BMP keys and integers in range, written by us and by
// Python's json module with sorted keys: the bytes must agree.
TEST(CanonicalJson, AgreesWithPython) {
  std::mt19937 rng(7);
  const char32_t pool[] = {U'a', U'B', U'z', U'"', U'\\', U'/', 0x01, 0x1F, 0x7F, U'\t', U'\n', 0xE9, 0x416, 0xE000, 0xFF61, 0xFFFD};
  auto random_text = [&] {
    std::u32string text;
    const int length = static_cast<int>(rng() % 6);
    for (int k = 0; k < length; ++k) text.push_back(pool[rng() % std::size(pool)]);
    return to_utf8(text);
  };
  std::function<nlohmann::json(int)> random_value = [&](int depth) -> nlohmann::json {
    switch (rng() % (depth > 2 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      case 2: return static_cast<std::int64_t>(rng() % 2000001) - 1000000;
      case 3: return static_cast<std::uint64_t>(9007199254740991ULL - rng() % 3);
      case 4: return random_text();
      case 5: {
        nlohmann::json array = nlohmann::json::array();
        for (unsigned k = rng() % 4; k > 0; --k) array.push_back(random_value(depth + 1));
        return array;
      }
      default: {
        nlohmann::json object = nlohmann::json::object();
        for (unsigned k = rng() % 5; k > 0; --k) object[random_text()] = random_value(depth + 1);
        return object;
      }
    }
  };
  testing::ScratchDir dir;
  std::string ours;
  std::string inputs;
  for (int k = 0; k < 300; ++k) {
    nlohmann::json manifest = random_value(0);
    std::string line;
    ASSERT_TRUE(write_canonical_json(manifest, line).ok());
    ours += line + "\n";
    inputs += manifest.dump() + "\n";
  }
  testing::write_file(dir.path() / "in.jsonl", inputs);
  const std::string script =
      "import json,sys\n"
      "with open(sys.argv[1],encoding='utf-8') as f, open(sys.argv[2],'w',encoding='utf-8',newline='\\n') as o:\n"
      "    for line in f:\n"
      "        o.write(json.dumps(json.loads(line),sort_keys=True,separators=(',',':'),ensure_ascii=False)+'\\n')\n";
  testing::write_file(dir.path() / "canon.py", script);
  const std::string command = "python3 '" + (dir.path() / "canon.py").string() + "' '" +
                              (dir.path() / "in.jsonl").string() + "' '" + (dir.path() / "out.jsonl").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(testing::read_file(dir.path() / "out.jsonl"), ours);
}

}  // namespace
}  // namespace myrelbrook::update
