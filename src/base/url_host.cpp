/*
 * Turns the host text of a URL into its serialised form. parse_special_host percent-decodes,
 * refuses non-ASCII and forbidden bytes, lower-cases, and hands a domain whose last label looks
 * numeric to parse_ipv4, which folds one to four dotted numbers into a dotted quad. Bracketed
 * input goes from both public entry points to parse_ipv6, which fills eight 16-bit pieces, opens a
 * "::" gap and writes the pieces back compressed. parse_opaque_host keeps a non-special host as
 * written, refusing forbidden bytes and percent-encoding unprintable ones.
 */
#include "base/url_host.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/ascii.h"

namespace myrelbrook::base {
namespace {

using ascii::hex_value;
using ascii::is_digit;
using ascii::is_hex;
constexpr char lower(char c) { return ascii::to_lower(c); }

// A "%" followed by two hex digits becomes that byte; any other "%" stays, so "a%4" and "%zz" pass
// through unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Forbidden host code points: refused in any host.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}


// One IPv4 part: decimal, 0x hex or leading-0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part (as in "1..2") is refused; "0" alone stays decimal, and a bare "0x" leaves no
  // digits and counts as zero.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // Past 2^40 the remaining digits are still checked but no longer added, so the value cannot
    // overflow and still fails both range checks of parse_ipv4.
    if (value > (std::uint64_t{1} << 40)) continue;  // already far too large; keep it large
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Empty parts are kept: "a..b." gives "a", "", "b" and "".
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(host.substr(start));
      break;
    }
    parts.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  return false;
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  // Only one trailing dot is dropped; "1.2.." keeps an empty part that ipv4_number refuses.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return make_error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return make_error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) {
    if (numbers[k] > 255) return make_error("invalid IPv4 address");
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return make_error("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) address += numbers[k] << (8 * (3 - k));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// piece is the index of the 16-bit piece being filled and compress the index where "::" appeared,
// so the gap can be opened once all pieces are read.
Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> pieces{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto fail = [] { return make_error("invalid IPv6 address"); };
  auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
  // A leading ":" must be "::"; it counts as an empty first piece, so compress points at piece 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < input.size()) {
    if (piece == 8) return fail();
    // A ":" here is the second of a "::" pair, the first having been consumed after the previous
    // piece; a second "::" is refused.
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    // At most four hex digits form a piece; a fifth is left unread and then fails as an unexpected
    // byte, so "12345" is refused.
    while (length < 4 && p < input.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A "." after the digits means they began an embedded IPv4 address: p steps back to reread
    // them as decimal, and at least two pieces must remain for it.
    if (at(p) == '.' && p < input.size()) {
      if (length == 0) return fail();
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_digit(at(p)) || p >= input.size()) return fail();
        while (p < input.size() && is_digit(at(p))) {
          int number = at(p) - '0';
          // A number that starts with 0 may not go on, so "01" is refused while "0" is allowed.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        pieces[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    // A ":" after a piece must be followed by more input, so a trailing single ":" fails, and so
    // does any other byte.
    if (p < input.size() && at(p) == ':') {
      ++p;
      if (p >= input.size()) return fail();
    } else if (p < input.size()) {
      return fail();
    }
    pieces[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Pieces read after "::" move to the end: for "1::2" compress is 2 and piece 3, so one swap
  // moves the 2 from piece 2 to piece 7, leaving zeros between. Without "::" all eight pieces must
  // have been given.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[static_cast<std::size_t>(piece)], pieces[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  // Only runs longer than the initial best_len of 1 count, and a later run must be strictly
  // longer, so the first of equal runs wins.
  for (int k = 0; k < 8;) {
    if (pieces[static_cast<std::size_t>(k)] != 0) {
      ++k;
      continue;
    }
    int run = k;
    while (run < 8 && pieces[static_cast<std::size_t>(run)] == 0) ++run;
    if (run - k > best_len) {
      best_start = k;
      best_len = run - k;
    }
    k = run;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    // Pieces print in lower-case hex without leading zeros; at best_start "::" (or ":" after the
    // separator already written) replaces the run, whose zeros are skipped, so 1,0,0,0,0,0,0,2
    // prints "[1::2]".
    if (ignore0 && pieces[static_cast<std::size_t>(k)] == 0) continue;
    ignore0 = false;
    if (k == best_start) {
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[static_cast<std::size_t>(k)]);
    out += buf;
    if (k != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

}  // namespace

// Unlike forbidden_host_char this also refuses every C0 control, DEL and "%"; it runs after
// percent-decoding, so "%2F" in a domain is refused as "/".
bool is_forbidden_domain_char(unsigned char c) {
  if (c <= 0x1F || c == 0x7F || c == '%') return true;
  switch (c) {
    case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

Result<std::string> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return make_error("invalid IPv6 address");
    // The brackets are stripped before parsing and parse_ipv6 puts them back on its result.
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string decoded = percent_decode(input);
  std::string ascii;
  // The decoded bytes are checked, so a percent-encoded non-ASCII byte is refused as well.
  for (char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    // Domains outside ASCII would need IDNA mapping, which is not supported.
    if (c >= 0x80) return make_error("invalid international domain name");
    ascii.push_back(lower(ch));
  }
  if (ascii.empty()) return make_error("empty host");
  for (char ch : ascii) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(ch))) return make_error("invalid domain character");
  }
  // Once the last label looks numeric, a failed IPv4 parse is returned rather than falling back to
  // a domain.
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// The host of another scheme's authority: kept as written, C0 controls and
// non-ASCII bytes percent-encoded.
Result<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return make_error("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  for (char ch : input) {
    // "%" is not forbidden here, so percent-escapes in an opaque host stay as written.
    if (forbidden_host_char(static_cast<unsigned char>(ch))) return make_error("invalid host character");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    // NUL, tab, CR and LF were refused above, so the remaining C0 controls, DEL and every byte
    // from 0x80 are the ones encoded.
    if (c < 0x20 || c > 0x7E) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace myrelbrook::base
