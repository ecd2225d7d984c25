/*
 * Decodes strict standard Base64, checks bytes as well-formed UTF-8, and encodes bytes back to
 * padded Base64. decode_base64 validates the whole text before decoding anything, in this order: a
 * stray last character, padding position, length, missing padding, and finally the unused bits of
 * the last symbol, each with its own message. decode_base64_text chains decoding and the UTF-8
 * check and returns the decoded bytes unchanged.
 */
#include "update/base64_text.h"

#include <array>
#include <cstdint>

namespace myrelbrook::update {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

// Maps each byte to its 6-bit value, with kInvalid for every byte outside the alphabet, '='
// included.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kTable = make_table();

std::string symbol_error(const char* what, std::size_t offset, unsigned char byte) {
  return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return std::string();
  // This is the start of the last, possibly partial, group of four: 8 for n = 9 or n = 12, and 4
  // for n = 8.
  const std::size_t last_group = (n - 1) / 4 * 4;
  // A stray last character (a line break after the text) is named before anything else.
  if (n % 4 == 1) {
    auto last = static_cast<unsigned char>(text[n - 1]);
    if (last != '=' && kTable[last] == kInvalid) return make_error(symbol_error("Invalid symbol ", n - 1, last));
  }
  std::size_t first_pad = n;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // Padding may stand only in the last two places of the last group.
      if (i < last_group || i - last_group < 2) {
        return make_error(symbol_error("Invalid symbol ", first_pad < i ? first_pad : i, c));
      }
      if (first_pad == n) first_pad = i;
      continue;
    }
    // Any symbol after the first '=' is reported at that '='; for example, "QQ=Q" fails at offset
    // 2.
    if (first_pad != n) return make_error(symbol_error("Invalid symbol ", first_pad, '='));
    if (kTable[c] == kInvalid) return make_error(symbol_error("Invalid symbol ", i, c));
  }
  // One data symbol in the last group carries only 6 bits, too few for a byte, so "Q" fails as
  // length 1. "QQ" has two symbols but no padding, so it fails as padding.
  const std::size_t symbols_in_last = (first_pad == n ? n : first_pad) - last_group;
  if (symbols_in_last == 1) return make_error("Invalid input length: " + std::to_string(n));
  if (n % 4 != 0) return make_error("Invalid padding");

  std::string out;
  out.reserve(n / 4 * 3);
  const std::size_t data_end = first_pad == n ? n : first_pad;
  std::uint32_t acc = 0;
  int bits = 0;
  // Each symbol adds 6 bits, and a byte is taken whenever 8 are held, so bits is always below 8
  // after a step. High bits shifted out of acc are never read because of the 0xFF mask.
  for (std::size_t i = 0; i < data_end; ++i) {
    acc = (acc << 6) | kTable[static_cast<unsigned char>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits of the last symbol that make no whole byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return make_error(symbol_error("Invalid last symbol ", data_end - 1,
                                   static_cast<unsigned char>(text[data_end - 1])));
  }
  return out;
}

Status check_utf8(std::string_view bytes) {
  const auto* v = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  std::size_t i = 0;
  auto invalid = [&](std::size_t start, int length) {
    return make_error("invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
                      std::to_string(start));
  };
  auto incomplete = [&](std::size_t start) {
    return make_error("incomplete utf-8 byte sequence from index " + std::to_string(start));
  };
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (i < len) {
    unsigned char first = v[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    int width = 0;
    // Lead bytes C0, C1 and F5 to FF, and continuation bytes 80 to BF standing alone, are invalid
    // at length 1.
    if (first >= 0xC2 && first <= 0xDF) width = 2;
    else if (first >= 0xE0 && first <= 0xEF) width = 3;
    else if (first >= 0xF0 && first <= 0xF4) width = 4;
    else return invalid(start, 1);
    if (start + 1 >= len) return incomplete(start);
    unsigned char second = v[start + 1];
    bool second_ok = false;
    // The second byte's allowed range depends on the lead: E0 needs A0 to BF to exclude overlong
    // forms, and ED needs 80 to 9F to exclude surrogates. F0 needs 90 to BF, and F4 needs 80 to 8F
    // to stay at or below U+10FFFF.
    if (width == 2) second_ok = cont(second);
    else if (first == 0xE0) second_ok = second >= 0xA0 && second <= 0xBF;
    else if (first == 0xED) second_ok = second >= 0x80 && second <= 0x9F;
    else if (width == 3) second_ok = cont(second);
    else if (first == 0xF0) second_ok = second >= 0x90 && second <= 0xBF;
    else if (first == 0xF4) second_ok = second >= 0x80 && second <= 0x8F;
    else second_ok = cont(second);
    if (!second_ok) return invalid(start, 1);
    // A missing byte reports the sequence as incomplete. A wrong byte reports it as invalid, with
    // the count of bytes that passed; for example, E2 82 41 gives length 2.
    for (int k = 2; k < width; ++k) {
      if (start + static_cast<std::size_t>(k) >= len) return incomplete(start);
      if (!cont(v[start + static_cast<std::size_t>(k)])) return invalid(start, k);
    }
    i = start + static_cast<std::size_t>(width);
  }
  return {};
}

Result<std::string> decode_base64_text(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes) return bytes;
  auto utf8 = check_utf8(*bytes);
  if (!utf8) return utf8.failure();
  return bytes;
}

std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of three bytes becomes four symbols taken from the 24-bit value, high bits
  // first.
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left yields two symbols and "==", and two bytes yield three symbols and "=". For
  // example, "A" (0x41) encodes as "QQ==".
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace myrelbrook::update
