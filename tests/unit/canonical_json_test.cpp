/*
 * Tests key ordering and the canonical JSON writer used for update data. compare_utf16_keys must
 * order UTF-8 keys as their UTF-16 code units would; this is checked with hand-picked pairs and
 * with random keys compared as std::u16string. canonical() parses text with parse_strict_json and
 * writes it back with write_canonical_json, so the number, escape and ordering cases compare whole
 * output strings. A final test checks random values against Python's json module with sorted keys.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>

#include "support/update_signing.h"
#include "update/canonical_json.h"
#include "update/strict_json.h"

namespace myrelbrook::update {
namespace {

TEST(CompareUtf16Keys, OrdersByUtf16UnitsNotCodePoints) {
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
  // Characters above U+FFFF sort by their lead surrogate, 0xD83D for U+1F600, so U+1F600 sorts
  // before U+FF21 and U+FF61 despite its higher code point, yet after U+D7FF. Uppercase sorts
  // before lowercase, a prefix before any longer key, and "/" before "b".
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
  // The manifest keys are listed in the order canonical output must give, so each must compare
  // less than the next.
  const char* manifest_keys[] = {"arch", "channel", "kind", "releaseId", "schema",
                                 "sha256", "size", "target", "url", "version"};
  for (std::size_t k = 0; k + 1 < std::size(manifest_keys); ++k) {
    EXPECT_TRUE(compare_utf16_keys(manifest_keys[k], manifest_keys[k + 1])) << manifest_keys[k];
  }
}

// Keys made of characters whose UTF-8 bytes and UTF-16 units are written out
// here: the byte comparison must order them as the UTF-16 units do.
TEST(CompareUtf16Keys, AgreesWithUtf16Reference) {
  struct Character {
    const char* utf8;
    std::u16string utf16;
  };
  const Character pool[] = {
      {"a", {u'a'}},
      {"b", {u'b'}},
      {"Z", {u'Z'}},
      {"\xC3\xA9", {0x00E9}},
      {"\xDF\xBF", {0x07FF}},
      {"\xED\x9F\xBF", {0xD7FF}},
      {"\xEE\x80\x80", {0xE000}},
      {"\xEF\xBC\xA1", {0xFF21}},
      {"\xEF\xBF\xBF", {0xFFFF}},
      {"\xF0\x90\x80\x80", {0xD800, 0xDC00}},    // U+10000
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},    // U+1F600
      {"\xF0\x9F\x98\x81", {0xD83D, 0xDE01}},    // U+1F601
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},    // U+10FFFF
  };
  // A fixed seed makes every run produce the same keys, so a failure can be repeated.
  std::mt19937 rng(20261213);
  auto random_key = [&] {
    std::pair<std::string, std::u16string> key;
    // Keys have 0 to 4 characters, so empty keys and shared prefixes are covered.
    const int length = static_cast<int>(rng() % 5);
    for (int k = 0; k < length; ++k) {
      const Character& c = pool[rng() % std::size(pool)];
      key.first += c.utf8;
      key.second += c.utf16;
    }
    return key;
  };
  for (int round = 0; round < 5000; ++round) {
    const auto a = random_key();
    const auto b = random_key();
    // The reference is std::u16string's <, which compares char16_t units one by one, the order
    // canonical keys must follow.
    EXPECT_EQ(compare_utf16_keys(a.first, b.first), a.second < b.second) << a.first << " vs " << b.first;
  }
}

std::string canonical(const std::string& text) {
  auto value = parse_strict_json(text);
  EXPECT_TRUE(value.ok()) << text;
  std::string out;
  auto written = write_canonical_json(*value, out);
  // A write failure becomes "error: " plus its message, so outputs and refusals compare as plain
  // strings.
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
  // Integers up to 2^53 - 1 in size pass. 2^53, the largest 64-bit unsigned value, negative zero
  // and any fraction or exponent form are refused, even integral ones such as 1.0 or 5E0, and so
  // is a fraction nested inside arrays.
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
  // Canonical output read back and written again must not change.
  EXPECT_EQ(canonical(a), a);
}

TEST(CanonicalJson, PartialOutputStaysOnFailure) {
  std::string buffer = "prefix";
  auto value = parse_strict_json(R"({"a":1,"b":1.5,"c":2})");
  ASSERT_TRUE(value.ok());
  auto written = write_canonical_json(*value, buffer);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kNoncanonicalNumberText);
  // The writer appends to the buffer; on a refused number it stops there, leaving everything
  // written up to and including the "b" key.
  EXPECT_EQ(buffer, "prefix{\"a\":1,\"b\":");
}

// Random manifests with BMP keys and integers in range, written by us and by
// Python's json module with sorted keys: the bytes must agree.
TEST(CanonicalJson, AgreesWithPython) {
  std::mt19937 rng(7);
  // U+00E9, U+0416, U+E000, U+FF61, U+FFFD as UTF-8.
  const char* pool[] = {"a",        "B",        "z",  "\"", "\\", "/", "\x01", "\x1F", "\x7F", "\t", "\n",
                        "\xC3\xA9", "\xD0\x96", "\xEE\x80\x80", "\xEF\xBD\xA1", "\xEF\xBF\xBD"};
  auto random_text = [&] {
    std::string text;
    const int length = static_cast<int>(rng() % 6);
    for (int k = 0; k < length; ++k) text += pool[rng() % std::size(pool)];
    return text;
  };
  std::function<nlohmann::json(int)> random_value = [&](int depth) -> nlohmann::json {
    // Below depth 3 all seven kinds may appear; from depth 3 on only the five scalar kinds can be
    // chosen, so nesting always ends.
    switch (rng() % (depth > 2 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      case 2: return static_cast<std::int64_t>(rng() % 2000001) - 1000000;
      // Values within 2 of the largest allowed integer exercise the top of the accepted range.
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
    // nlohmann's dump gives Python the same values, one per line, without the canonical ordering.
    inputs += manifest.dump() + "\n";
  }
  testing::write_file(dir.path() / "in.jsonl", inputs);
  // Python sorts keys by code point, uses compact separators and writes non-ASCII raw; the pool
  // holds only BMP characters, for which code point order equals UTF-16 unit order, so both
  // outputs must match byte for byte.
  const std::string script =
      "import json,sys\n"
      "with open(sys.argv[1],encoding='utf-8') as f, open(sys.argv[2],'w',encoding='utf-8',newline='\\n') as o:\n"
      "    for line in f:\n"
      "        o.write(json.dumps(json.loads(line),sort_keys=True,separators=(',',':'),ensure_ascii=False)+'\\n')\n";
  testing::write_file(dir.path() / "canon.py", script);
  const std::string command = "python3 '" + (dir.path() / "canon.py").string() + "' '" +
                              (dir.path() / "in.jsonl").string() + "' '" + (dir.path() / "out.jsonl").string() + "'";
  // The test needs python3 on the PATH, and it fails if the script exits with an error.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(testing::read_file(dir.path() / "out.jsonl"), ours);
}

}  // namespace
}  // namespace myrelbrook::update
