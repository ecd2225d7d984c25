/*
 * Writes nlohmann::json values in canonical form: no whitespace, object members sorted by UTF-16
 * code units, strings with a fixed escape set, and only integers of magnitude up to 2^53 - 1.
 * Utf16Units turns a UTF-8 key into UTF-16 units one at a time, so compare_utf16_keys can order
 * keys without allocating. write_canonical_json recurses through arrays and objects and stops at
 * the first value it refuses.
 */
#include "update/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

namespace myrelbrook::update {
namespace {

constexpr std::uint64_t kMaxCanonicalMagnitude = 9007199254740991ULL;  // 2^53 - 1

// Walks a UTF-8 text as UTF-16 code units, one pending low surrogate at most.
class Utf16Units {
 public:
  explicit Utf16Units(std::string_view text) : s_(text) {}

  // A code point above U+FFFF yields its high surrogate now and keeps the low one for the next
  // call; for example, U+1F600 gives D83D, then DE00.
  bool next(std::uint16_t& unit) {
    if (pending_ != 0) {
      unit = pending_;
      pending_ = 0;
      return true;
    }
    if (i_ >= s_.size()) return false;
    std::uint32_t cp = decode();
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit = static_cast<std::uint16_t>(0xD800 + (cp >> 10));
      pending_ = static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      unit = static_cast<std::uint16_t>(cp);
    }
    return true;
  }

 private:
  // Keys are well-formed UTF-8 when they come from the reader; a stray byte
  // elsewhere counts as U+FFFD so that the walk always ends.
  std::uint32_t decode() {
    const auto b0 = static_cast<unsigned char>(s_[i_]);
    // Bytes 80 to BF cannot start a sequence. A truncated or broken sequence skips only its lead
    // byte, so each call moves at least one byte forward.
    std::size_t width = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (width == 0 || i_ + width > s_.size()) {
      ++i_;
      return 0xFFFD;
    }
    std::uint32_t cp = width == 1 ? b0 : width == 2 ? (b0 & 0x1Fu) : width == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    for (std::size_t k = 1; k < width; ++k) {
      const auto b = static_cast<unsigned char>(s_[i_ + k]);
      if ((b & 0xC0) != 0x80) {
        ++i_;
        return 0xFFFD;
      }
      cp = (cp << 6) | (b & 0x3Fu);
    }
    i_ += width;
    // Values above U+10FFFF, which leads from F5 up can produce, also become U+FFFD.
    return cp > 0x10FFFF ? 0xFFFD : cp;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint16_t pending_ = 0;
};

void write_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_magnitude(bool negative, std::uint64_t magnitude, std::string& out) {
  // 24 characters exceed the 20 digits of any uint64_t, so to_chars cannot run out of room and its
  // error code is not needed.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
  (void)ec;
  if (negative) out.push_back('-');
  out.append(digits, end);
}

}  // namespace

bool compare_utf16_keys(std::string_view a, std::string_view b) {
  Utf16Units ua(a);
  Utf16Units ub(b);
  for (;;) {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    const bool has_a = ua.next(x);
    const bool has_b = ub.next(y);
    // A key that is a prefix of the other orders first, and equal keys give false in both
    // directions.
    if (!has_a) return has_b;
    if (!has_b) return false;
    if (x != y) return x < y;
  }
}

Status write_canonical_json(const nlohmann::json& value, std::string& buffer) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      buffer += "null";
      return {};
    case Type::boolean:
      buffer += value.get<bool>() ? "true" : "false";
      return {};
    case Type::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      if (v > kMaxCanonicalMagnitude) return make_error(kNoncanonicalNumberText);
      write_magnitude(false, v, buffer);
      return {};
    }
    case Type::number_integer: {
      const auto v = value.get<std::int64_t>();
      // Negating in unsigned arithmetic covers INT64_MIN without overflow. For example,
      // -9007199254740992 has magnitude 2^53 and is refused.
      const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      if (magnitude > kMaxCanonicalMagnitude) return make_error(kNoncanonicalNumberText);
      write_magnitude(v < 0, magnitude, buffer);
      return {};
    }
    case Type::string:
      write_string(value.get_ref<const std::string&>(), buffer);
      return {};
    case Type::array: {
      buffer.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) buffer.push_back(',');
        first = false;
        auto written = write_canonical_json(element, buffer);
        if (!written) return written;
      }
      buffer.push_back(']');
      return {};
    }
    case Type::object: {
      // Members are sorted through pointers into the object, so no key or value is copied.
      // nlohmann's object keeps keys in byte order, which can differ from UTF-16 order: U+FF61 (EF
      // BD A1) comes before U+1F600 (F0 ...) by bytes, but after it by units, since FF61 is above
      // D83D.
      std::vector<std::pair<const std::string*, const nlohmann::json*>> members;
      members.reserve(value.size());
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        members.emplace_back(&key, &member);
      }
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& x, const auto& y) { return compare_utf16_keys(*x.first, *y.first); });
      buffer.push_back('{');
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) buffer.push_back(',');
        first = false;
        write_string(*key, buffer);
        buffer.push_back(':');
        auto written = write_canonical_json(*member, buffer);
        if (!written) return written;
      }
      buffer.push_back('}');
      return {};
    }
    // Floats are refused whatever their value, and so are binary and discarded values, all with
    // the same noncanonical-number text.
    case Type::number_float:
    case Type::binary:
    case Type::discarded:
      break;
  }
  return make_error(kNoncanonicalNumberText);
}

}  // namespace myrelbrook::update
