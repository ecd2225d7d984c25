/*
 * Exercises the update-signature path from text to verdict: Base64 decoding with its exact error
 * texts, Base64 decoding followed by a UTF-8 check, then parse_minisign_pair and minisign_verify
 * over a key file and signature files made by the test signing helpers. The fixture signs one
 * message in each of two modes. The tests feed those files back as Base64, sometimes after editing
 * a line, retagging a payload or converting line ends. They pin which error text each failure
 * produces and which one wins when several inputs are bad.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/update_signing.h"
#include "update/base64_text.h"
#include "update/minisign.h"

namespace myrelbrook::update {
namespace {

using myrelbrook::testing::base64;
using myrelbrook::testing::test_signing_key;
using myrelbrook::testing::public_key_text;
using myrelbrook::testing::read_file;
using myrelbrook::testing::sign_bytes;

// Inputs whose length leaves a remainder of 1 after groups of four report the length, while
// remainders of 2 or 3 report missing padding. A bad byte is reported by its numeric value and
// zero-based offset, and '=' counts as a bad byte anywhere but as final padding, so QQ==QQ== fails
// at offset 2. Each last-symbol case differs from a valid input only in bits that fall past the
// decoded bytes.
TEST(Base64Text, DecoderTexts) {
  struct Case {
    std::string text;
    const char* want;  // decoded bytes, or the error
    bool error;
  };
  const Case cases[] = {
      {"", "", false},
      {"QQ==", "A", false},
      {"QUI=", "AB", false},
      {"QUJD", "ABC", false},
      {"QQ", "Invalid padding", true},
      {"QUI", "Invalid padding", true},
      {"QQ=", "Invalid padding", true},
      {"QUJDQ", "Invalid input length: 5", true},
      {"Q", "Invalid input length: 1", true},
      {"QU-D", "Invalid symbol 45, offset 2.", true},
      {"QU_D", "Invalid symbol 95, offset 2.", true},
      {"QU D", "Invalid symbol 32, offset 2.", true},
      {"QUJD\n", "Invalid symbol 10, offset 4.", true},
      {"Q===", "Invalid symbol 61, offset 1.", true},
      {"QQ=A", "Invalid symbol 61, offset 2.", true},
      {"QQ==QQ==", "Invalid symbol 61, offset 2.", true},
      {"QR==", "Invalid last symbol 82, offset 1.", true},
      {"QUJ=", "Invalid last symbol 74, offset 2.", true},
  };
  for (const auto& c : cases) {
    auto got = decode_base64(c.text);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error(), c.want) << c.text;
    } else {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// decode_base64_text fails on bytes that decode but are not UTF-8. An invalid sequence is reported
// with how many bytes were rejected and where it starts, and a sequence cut off by the end of
// input is reported as incomplete from its start index.
TEST(Base64Text, Utf8Texts) {
  struct Case {
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"a\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto got = decode_base64_text(base64(c.bytes));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
  // Valid multi-byte text, including a four-byte sequence, passes the check.
  EXPECT_TRUE(decode_base64_text(base64("\xC3\xA9\xF0\x9F\x98\x80")).ok());
}

// Reads the public key file and signs the same message twice; with the third argument of
// sign_bytes set to true, the signature is the one the tests treat as legacy, that is, not
// prehashed.
class MinisignTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    key_file_ = read_file(test_signing_key().public_key);
    prehashed_ = sign_bytes(test_signing_key(), "message", false);
    legacy_ = sign_bytes(test_signing_key(), "message", true);
  }
  std::string key_file_;
  std::string prehashed_;
  std::string legacy_;
};

TEST_F(MinisignTexts, ParsesAndVerifies) {
  // Both arguments are Base64 of whole files, not raw file text, and the key ids of the parsed
  // pair match because the signature came from that key.
  auto pair = parse_minisign_pair(base64(key_file_), base64(prehashed_));
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_TRUE(pair->signature.prehashed);
  EXPECT_EQ(pair->public_key.key_id, pair->signature.key_id);
  EXPECT_TRUE(minisign_verify(pair->public_key, pair->signature, std::string_view("message")).ok());
  auto wrong = minisign_verify(pair->public_key, pair->signature, std::string_view("messagE"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "The signature verification failed");

  // The legacy signature verifies by default, but passing false as the fourth argument makes
  // minisign_verify refuse it.
  auto legacy = parse_minisign_pair(base64(key_file_), base64(legacy_));
  ASSERT_TRUE(legacy.ok());
  EXPECT_FALSE(legacy->signature.prehashed);
  EXPECT_TRUE(minisign_verify(legacy->public_key, legacy->signature, std::string_view("message")).ok());
  EXPECT_FALSE(minisign_verify(legacy->public_key, legacy->signature, std::string_view("message"), false).ok());
}

TEST_F(MinisignTexts, TrustedCommentIsCovered) {
  std::string tampered = prehashed_;
  // The offset 18 is the length of the line feed plus the searched label, so the inserted x lands
  // at the start of that comment's text; parsing still succeeds and only verification notices the
  // change.
  const auto at = tampered.find("\ntrusted comment: ");
  tampered.insert(at + 18, "x");
  auto pair = parse_minisign_pair(base64(key_file_), base64(tampered));
  ASSERT_TRUE(pair.ok());
  auto verified = minisign_verify(pair->public_key, pair->signature, std::string_view("message"));
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error(), "The signature verification failed");
}

// Turns every line feed into CR LF, so the tests can show that both files still parse with Windows
// line ends.
std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

// Replaces the two tag bytes of the Base64 line `line` of a minisign file.
std::string retag(const std::string& file, int line, const char* tag) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    auto end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  auto bytes = decode_base64(lines[static_cast<std::size_t>(line)]);
  std::string raw = *bytes;
  raw[0] = tag[0];
  raw[1] = tag[1];
  lines[static_cast<std::size_t>(line)] = base64(raw);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(MinisignTexts, Failures) {
  const std::string good_key = base64(key_file_);
  const std::string good_sig = base64(prehashed_);
  struct Case {
    std::string key;
    std::string sig;
    const char* error;
  };
  // For the key, tag ED parses and XX is refused as an unsupported algorithm; for the signature,
  // Xd is refused. Malformed Base64 surfaces the decoder's own text, while well-formed Base64 of
  // files lacking lines or payload gives the generic encoding error. The appended line feed sits
  // right after the encoded key, so its offset equals the key text's length. The ED-tagged and
  // CRLF cases expect success.
  const Case cases[] = {
      {"", good_sig, "Invalid encoding in minisign data"},
      {good_key + "\n", good_sig, "Invalid symbol 10, offset 152."},
      {good_key.substr(0, 40) + " " + good_key.substr(41), good_sig, "Invalid symbol 32, offset 40."},
      {base64("untrusted comment: x\n"), good_sig, "Invalid encoding in minisign data"},
      {base64("untrusted comment: x\nQUJD\n"), good_sig, "Invalid encoding in minisign data"},
      {base64(retag(key_file_, 1, "XX")), good_sig, "This signature algorithm is not supported by this implementation"},
      {base64(retag(key_file_, 1, "ED")), good_sig, nullptr},
      {good_key, base64(retag(prehashed_, 1, "Xd")), "This signature algorithm is not supported by this implementation"},
      {good_key, base64("untrusted comment: x\n"), "Invalid encoding in minisign data"},
      {good_key, base64(prehashed_.substr(0, prehashed_.find("\ntrusted comment") + 1) + "comment: x\nAAAA\n"),
       "Invalid encoding in minisign data"},
      {good_key, base64(std::string("\xFF")), "invalid utf-8 sequence of 1 bytes from index 0"},
      {good_key, good_sig.substr(0, good_sig.size() - 1), "Invalid padding"},
      {base64(crlf(key_file_)), base64(crlf(prehashed_)), nullptr},
      // A bad key hides a bad signature.
      {"", "@@@@", "Invalid encoding in minisign data"},
      {good_key + "\n", "@@@@", "Invalid symbol 10, offset 152."},
  };
  for (const auto& c : cases) {
    auto pair = parse_minisign_pair(c.key, c.sig);
    if (c.error == nullptr) {
      EXPECT_TRUE(pair.ok()) << pair.error();
    } else {
      ASSERT_FALSE(pair.ok()) << c.error;
      EXPECT_EQ(pair.error(), c.error);
    }
  }
  // Retagging the prehashed signature as Ed still parses, and the parsed signature is then treated
  // as not prehashed.
  auto legacy_tagged = parse_minisign_pair(good_key, base64(retag(prehashed_, 1, "Ed")));
  ASSERT_TRUE(legacy_tagged.ok());
  EXPECT_FALSE(legacy_tagged->signature.prehashed);
}

// A signature checked against an unrelated, freshly generated key fails with the key-mismatch text
// rather than the generic verification failure.
TEST_F(MinisignTexts, OtherKeyIsReportedFirst) {
  myrelbrook::testing::ScratchDir dir;
  auto other = myrelbrook::testing::generate_signing_key(dir.path());
  auto pair = parse_minisign_pair(public_key_text(other), base64(prehashed_));
  ASSERT_TRUE(pair.ok());
  auto verified = minisign_verify(pair->public_key, pair->signature, std::string_view("message"));
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error(), "The signature was created with a different key than the one provided");
}

}  // namespace
}  // namespace myrelbrook::update
