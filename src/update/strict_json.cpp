/*
 * Parses JSON text into nlohmann::json by recursive descent under strict rules. Reader keeps the
 * text, a cursor i_ and the text of the first failure. Every parse_* method consumes bytes at i_
 * and returns false only after a fail_* call has filled error_, and run turns that text into the
 * Result's error. parse_value dispatches on the first byte. Arrays and objects recurse with one
 * more level of depth and are refused past kMaxJsonDepth. Strings are checked as UTF-8 with their
 * escapes decoded, and numbers become unsigned, signed or double values.
 */
#include "update/strict_json.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace myrelbrook::update {
namespace {

class Reader {
 public:
  // Holds only a view, so the text must outlive the Reader; parse_strict_json builds and runs it
  // within one expression.
  explicit Reader(std::string_view text) : s_(text) {}

  Result<nlohmann::json> run() {
    nlohmann::json value;
    skip_blanks();
    if (!parse_value(value, 0)) return make_error(std::move(error_));
    skip_blanks();
    if (i_ < s_.size()) {
      fail_at("trailing characters", i_ + 1);
      return make_error(std::move(error_));
    }
    return value;
  }

 private:
  std::string_view s_;
  // Index of the next unread byte; it only moves forward.
  std::size_t i_ = 0;
  std::string error_;

  // `consumed` bytes have been read when the fault shows; the position is the
  // line of the last of them and its column on that line.
  bool fail_at(const char* reason, std::size_t consumed) {
    // Clamped so that fail_here at the end of the text never reads past it.
    if (consumed > s_.size()) consumed = s_.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < consumed; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    std::size_t column = consumed - line_start;
    error_ = std::string(reason) + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }
  // Counts the offending byte as consumed, so the message points at it.
  bool fail_here(const char* reason) { return fail_at(reason, i_ + 1); }
  bool fail_eof(const char* reason) { return fail_at(reason, s_.size()); }

  bool at_end() const { return i_ >= s_.size(); }
  // Callers check at_end first; peek does no bounds check.
  char peek() const { return s_[i_]; }

  void skip_blanks() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      // Only the four JSON blanks are skipped. A leading byte-order mark therefore stays and fails
      // in parse_value as "expected value".
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  bool parse_value(nlohmann::json& out, int depth) {
    if (at_end()) return fail_eof("EOF while parsing a value");
    char c = peek();
    switch (c) {
      case 'n':
        if (!parse_literal("null")) return false;
        out = nullptr;
        return true;
      case 't':
        if (!parse_literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!parse_literal("false")) return false;
        out = false;
        return true;
      case '"': {
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
        // A top-level array arrives with depth 1, so 127 nested brackets parse and the 128th is
        // refused.
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      default:
        // '+' or '.' cannot start a number and fall to "expected value".
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return fail_here("expected value");
    }
  }

  bool parse_literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (at_end()) return fail_eof("EOF while parsing a value");
      // "nul" at the end of the text is an EOF error, while "nulx" fails at 'x'. Bytes after a
      // full word, as in "nullx", are left to the caller.
      if (peek() != word[k]) return fail_here("expected ident");
      ++i_;
    }
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool parse_number(nlohmann::json& out) {
    const std::size_t start = i_;
    bool negative = false;
    // A minus sign must be followed directly by a digit: "-", "-x" and "- 1" all fail.
    if (peek() == '-') {
      negative = true;
      ++i_;
      if (at_end()) return fail_eof("EOF while parsing a value");
      if (!is_digit(peek())) return fail_here("invalid number");
    }
    const std::size_t digits_start = i_;
    // A leading zero may not be followed by a digit: "01" fails, "0" and "0.5" pass.
    if (peek() == '0') {
      ++i_;
      if (!at_end() && is_digit(peek())) return fail_here("invalid number");
    } else {
      while (!at_end() && is_digit(peek())) ++i_;
    }
    // Marks the integer digits, the only ones summed into the magnitude below.
    const std::size_t digits_end = i_;
    bool floating = false;
    bool negative_exponent = false;
    if (!at_end() && peek() == '.') {
      floating = true;
      ++i_;
      if (at_end()) return fail_eof("EOF while parsing a value");
      if (!is_digit(peek())) return fail_here("invalid number");
      while (!at_end() && is_digit(peek())) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      floating = true;
      ++i_;
      // The exponent sign decides below whether an out-of-range result counts as overflow or as
      // underflow.
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        negative_exponent = peek() == '-';
        ++i_;
      }
      if (at_end()) return fail_eof("EOF while parsing a value");
      if (!is_digit(peek())) return fail_here("invalid number");
      while (!at_end() && is_digit(peek())) ++i_;
    }
    // The whole literal, sign included, goes to from_chars when the value is not stored as an
    // integer.
    const std::string_view literal = s_.substr(start, i_ - start);
    if (!floating) {
      std::uint64_t magnitude = 0;
      bool fits = true;
      // An integer above the uint64 range stops here and is stored as a double, e.g.
      // 18446744073709551616.
      for (std::size_t k = digits_start; k < digits_end; ++k) {
        if (__builtin_mul_overflow(magnitude, std::uint64_t{10}, &magnitude) ||
            __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(s_[k] - '0'), &magnitude)) {
          fits = false;
          break;
        }
      }
      if (fits && !negative) {
        out = magnitude;
        return true;
      }
      // -0 has no signed integer form of its own: it stays floating.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      // A negative integer stays integral up to a magnitude of 2^63. -9223372036854775808 becomes
      // the int64 minimum directly, because negating 2^63 as int64 would overflow, while
      // -9223372036854775809 falls through to double.
      if (fits && negative && magnitude != 0 && magnitude <= kMinMagnitude) {
        out = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // An out-of-range value with a non-negative exponent is an error, as in "1e400". When
      // from_chars reports a negative-exponent literal as out of range, it becomes a zero that
      // keeps the sign.
      if (!negative_exponent) return fail_at("number out of range", i_);
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != literal.data() + literal.size()) {
      return fail_at("invalid number", i_);
    }
    out = value;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9.
  bool read_hex4(std::uint32_t& unit) {
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_eof("EOF while parsing a string");
      int v = hex_value(peek());
      if (v < 0) return fail_here("invalid escape");
      unit = unit * 16 + static_cast<std::uint32_t>(v);
      ++i_;
    }
    return true;
  }

  // Encodes a code point as one to four bytes. Callers pass only values already checked for
  // surrogates, up to 0x10FFFF. Example: 0xE9 gives 0xC3 0xA9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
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

  // Copies one well-formed UTF-8 sequence starting at a byte >= 0x80.
  bool copy_utf8(std::string& out) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s_[k]); };
    const unsigned char first = byte(i_);
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes 0xC0, 0xC1, stray continuation bytes and anything above 0xF4 are refused.
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      // These second-byte limits refuse overlong three- and four-byte forms and UTF-16 surrogates
      // (lead 0xED), and cap four-byte forms at U+10FFFF (lead 0xF4).
      if (first == 0xE0) lo = 0xA0;
      if (first == 0xED) hi = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) lo = 0x90;
      if (first == 0xF4) hi = 0x8F;
    } else {
      return fail_here("invalid unicode code point");
    }
    // A sequence cut off by the end of the text is an EOF error rather than an invalid one.
    if (i_ + width > s_.size()) return fail_eof("EOF while parsing a string");
    if (byte(i_ + 1) < lo || byte(i_ + 1) > hi) {
      // Moves the cursor so the message points at the bad second byte.
      ++i_;
      return fail_here("invalid unicode code point");
    }
    for (std::size_t k = 2; k < width; ++k) {
      if ((byte(i_ + k) & 0xC0) != 0x80) {
        // Points the message at the first bad continuation byte.
        i_ += k;
        return fail_here("invalid unicode code point");
      }
    }
    // Valid bytes are copied as they are, not decoded and re-encoded.
    out.append(s_.substr(i_, width));
    i_ += width;
    return true;
  }

  bool parse_string(std::string& out) {
    // Called only with the cursor on the opening quote.
    ++i_;  // opening quote
    for (;;) {
      if (at_end()) return fail_eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return true;
      }
      // Raw tab, newline and other bytes below 0x20 must be escaped.
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        if (!copy_utf8(out)) return false;
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (at_end()) return fail_eof("EOF while parsing a string");
      const char e = peek();
      // The cursor is already past the escape letter, so fail_at(..., i_) in this switch points at
      // that letter or at the last hex digit read.
      ++i_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!read_hex4(unit)) return false;
          // A low surrogate may only follow a high one.
          if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at("lone surrogate in hex escape", i_);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return fail_at("lone surrogate in hex escape", i_);
            }
            i_ += 2;
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_at("lone surrogate in hex escape", i_);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, unit);
          break;
        }
        default:
          // Any other escape letter, such as "\x", is refused.
          return fail_at("invalid escape", i_);
      }
    }
  }

  bool parse_array(nlohmann::json& out, int depth) {
    // Checked before the bracket is consumed, so the message points at the bracket that went too
    // deep.
    if (depth > kMaxJsonDepth) return fail_here("recursion limit exceeded");
    ++i_;
    out = nlohmann::json::array();
    skip_blanks();
    if (at_end()) return fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      nlohmann::json element;
      // Elements are parsed at this array's depth; only nested containers add one.
      if (!parse_value(element, depth)) return false;
      out.push_back(std::move(element));
      skip_blanks();
      if (at_end()) return fail_eof("EOF while parsing a list");
      if (peek() == ']') {
        ++i_;
        return true;
      }
      if (peek() != ',') return fail_here("expected `,` or `]`");
      ++i_;
      skip_blanks();
      if (at_end()) return fail_eof("EOF while parsing a value");
      // "[1,]" is refused at the ']'.
      if (peek() == ']') return fail_here("trailing comma");
    }
  }

  bool parse_object(nlohmann::json& out, int depth) {
    if (depth > kMaxJsonDepth) return fail_here("recursion limit exceeded");
    ++i_;
    out = nlohmann::json::object();
    skip_blanks();
    if (at_end()) return fail_eof("EOF while parsing an object");
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      // Also checked after each comma, so {1:2} and {"a":1,2:3} fail here.
      if (peek() != '"') return fail_here("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      skip_blanks();
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (peek() != ':') return fail_here("expected `:`");
      ++i_;
      skip_blanks();
      nlohmann::json value;
      if (!parse_value(value, depth)) return false;
      // A repeated key keeps the value of its last occurrence.
      out[std::move(key)] = std::move(value);
      skip_blanks();
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (peek() == '}') {
        ++i_;
        return true;
      }
      if (peek() != ',') return fail_here("expected `,` or `}`");
      ++i_;
      skip_blanks();
      if (at_end()) return fail_eof("EOF while parsing an object");
      // {"a":1,} is refused at the '}'.
      if (peek() == '}') return fail_here("trailing comma");
    }
  }
};

}  // namespace

// The Reader is a temporary, so the text needs to stay valid only for the duration of this call.
Result<nlohmann::json> parse_strict_json(std::string_view text) { return Reader(text).run(); }

}  // namespace myrelbrook::update
