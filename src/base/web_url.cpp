#include "base/web_url.h"

#include <array>
#include <cstdio>
#include <limits>

#include "base/ascii.h"

namespace myrelbrook::base {
namespace {

using ascii::hex_value;
using ascii::is_alpha;
using ascii::is_digit;
using ascii::is_hex;
constexpr char lower(char c) { return ascii::to_lower(c); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo, path_segment };

bool in_set(unsigned char c, EncodeSet set, bool special) {
  if (c < 0x20 || c > 0x7E) return true;
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  const bool path = fragment || c == '#' || c == '?' || c == '{' || c == '}';
  switch (set) {
    case EncodeSet::c0: return false;
    case EncodeSet::fragment: return fragment;
    case EncodeSet::query: return query;
    case EncodeSet::special_query: return query || c == '\'';
    case EncodeSet::path: return path;
    case EncodeSet::userinfo:
      return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|';
    case EncodeSet::path_segment: return path || c == '/' || c == '%' || (special && c == '\\');
  }
  return false;
}

void percent_encode_byte(unsigned char c, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

void append_encoded(std::string_view text, EncodeSet set, bool special, std::string& out) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set, special)) {
      percent_encode_byte(c, out);
    } else {
      out.push_back(ch);
    }
  }
}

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

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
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

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x1F || c == 0x7F || c == '%') return true;
  switch (c) {
    case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One IPv4 part: decimal, 0x hex or leading-0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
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
    if (value > (std::uint64_t{1} << 40)) continue;  // already far too large; keep it large
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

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

Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> pieces{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto fail = [] { return make_error("invalid IPv6 address"); };
  auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < input.size()) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && p < input.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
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
    if (p < input.size() && at(p) == ':') {
      ++p;
      if (p >= input.size()) return fail();
    } else if (p < input.size()) {
      return fail();
    }
    pieces[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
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

Result<std::string> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return make_error("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string decoded = percent_decode(input);
  std::string ascii;
  for (char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    // Domains outside ASCII would need IDNA mapping, which is not supported.
    if (c >= 0x80) return make_error("invalid international domain name");
    ascii.push_back(lower(ch));
  }
  if (ascii.empty()) return make_error("empty host");
  for (char ch : ascii) {
    if (forbidden_domain_char(static_cast<unsigned char>(ch))) return make_error("invalid domain character");
  }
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
    if (forbidden_host_char(static_cast<unsigned char>(ch))) return make_error("invalid host character");
  }
  std::string out;
  append_encoded(input, EncodeSet::c0, false, out);
  return out;
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out.push_back('+');
    } else if (c == '*' || c == '-' || c == '.' || c == '_' || is_digit(ch) || is_alpha(ch)) {
      out.push_back(ch);
    } else {
      percent_encode_byte(c, out);
    }
  }
  return out;
}

Result<WebUrl> WebUrl::parse(std::string_view raw) {
  if (raw.size() > std::numeric_limits<std::uint32_t>::max()) {
    return make_error("URLs more than 4 GB are not supported");
  }
  // Outer C0 controls and blanks go, and so do tabs and line breaks anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  WebUrl url;
  std::size_t p = 0;
  if (text.empty() || !is_alpha(text[0])) return make_error("relative URL without a base");
  while (p < text.size() && (is_alpha(text[p]) || is_digit(text[p]) || text[p] == '+' || text[p] == '-' ||
                             text[p] == '.')) {
    url.scheme_.push_back(lower(text[p]));
    ++p;
  }
  if (p >= text.size() || text[p] != ':') return make_error("relative URL without a base");
  ++p;
  url.special_ = is_special(url.scheme_);
  std::string_view rest(text);
  rest.remove_prefix(p);

  if (!url.special_ && !rest.starts_with("/")) {
    // Other schemes without a hierarchy ("mailto:x") are kept whole.
    url.opaque_ = true;
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
      std::string fragment;
      append_encoded(rest.substr(hash + 1), EncodeSet::fragment, false, fragment);
      url.fragment_ = std::move(fragment);
      rest = rest.substr(0, hash);
    }
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
      std::string query;
      append_encoded(rest.substr(question + 1), EncodeSet::query, false, query);
      url.query_ = std::move(query);
      rest = rest.substr(0, question);
    }
    append_encoded(rest, EncodeSet::c0, false, url.opaque_path_);
    return url;
  }

  // Special schemes always have an authority (any number of slashes, either
  // way); others only after exactly "//", and there "\\" is an ordinary byte.
  const bool has_authority = url.special_ || rest.starts_with("//");
  if (!has_authority) return parse_path_and_rest(std::move(url), rest);
  if (url.scheme_ == "file") return parse_file(std::move(url), rest);
  if (url.special_) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    rest.remove_prefix(2);
  }
  std::size_t authority_end = rest.find_first_of(url.special_ ? "/\\?#" : "/?#");
  if (authority_end == std::string_view::npos) authority_end = rest.size();
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    std::size_t colon = userinfo.find(':');
    append_encoded(userinfo.substr(0, colon), EncodeSet::userinfo, true, url.username_);
    if (colon != std::string_view::npos) {
      std::string password;
      append_encoded(userinfo.substr(colon + 1), EncodeSet::userinfo, true, password);
      if (!password.empty()) url.password_ = std::move(password);
    }
  }
  // The port follows the last ":" outside brackets.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      host_text = authority.substr(0, k);
      port_text = authority.substr(k + 1);
      break;
    }
  }
  if (host_text.empty()) {
    if (url.special_ && url.scheme_ != "file") return make_error("empty host");
    if (!url.special_ && (port_text || at != std::string_view::npos)) return make_error("empty host");
  } else {
    auto host = url.special_ ? parse_special_host(host_text) : parse_opaque_host(host_text);
    if (!host) return make_error(host.error());
    url.host_ = std::move(host).value();
  }
  url.has_host_ = true;
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return make_error("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return make_error("invalid port number");
    }
    if (default_port(url.scheme_) != std::optional<std::uint16_t>(static_cast<std::uint16_t>(port))) {
      url.port_ = static_cast<std::uint16_t>(port);
    }
  }

  return parse_path_and_rest(std::move(url), rest);
}

Result<WebUrl> WebUrl::parse_path_and_rest(WebUrl url, std::string_view rest) {
  const std::string_view separators = url.special_ ? "/\\" : "/";
  std::size_t path_end = rest.find_first_of("?#");
  if (path_end == std::string_view::npos) path_end = rest.size();
  std::string_view path = rest.substr(0, path_end);
  rest.remove_prefix(path_end);
  // Another scheme's empty path stays empty; a special one's becomes "/".
  const bool segments = url.special_ || !path.empty();
  if (!path.empty() && separators.find(path.front()) != std::string_view::npos) path.remove_prefix(1);
  while (segments) {
    std::size_t sep = path.find_first_of(separators);
    const bool last = sep == std::string_view::npos;
    std::string_view segment = last ? path : path.substr(0, sep);
    std::string buffer;
    append_encoded(segment, EncodeSet::path, url.special_, buffer);
    if (is_double_dot(buffer)) {
      if (!url.segments_.empty()) url.segments_.pop_back();
      if (last) url.segments_.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (last) url.segments_.emplace_back();
    } else {
      url.segments_.push_back(std::move(buffer));
    }
    if (last) break;
    path.remove_prefix(sep + 1);
  }

  if (!rest.empty() && rest.front() == '?') {
    std::size_t hash = rest.find('#');
    std::string query;
    append_encoded(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                   url.special_ ? EncodeSet::special_query : EncodeSet::query, url.special_, query);
    url.query_ = std::move(query);
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    std::string fragment;
    append_encoded(rest.substr(1), EncodeSet::fragment, url.special_, fragment);
    url.fragment_ = std::move(fragment);
  }
  return url;
}

// file: an authority only after exactly two slashes, never user info or a
// port, and "localhost" is the empty host. (Drive letters are not read.)
Result<WebUrl> WebUrl::parse_file(WebUrl url, std::string_view rest) {
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  url.has_host_ = true;
  if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/\\?#");
    if (end == std::string_view::npos) end = rest.size();
    std::string_view host_text = rest.substr(0, end);
    rest.remove_prefix(end);
    if (!host_text.empty()) {
      auto host = parse_special_host(host_text);
      if (!host) return make_error(host.error());
      if (*host != "localhost") url.host_ = std::move(host).value();
    }
  }
  return parse_path_and_rest(std::move(url), rest);
}

std::optional<std::uint16_t> WebUrl::effective_port() const { return port_ ? port_ : default_port(scheme_); }

std::string WebUrl::origin() const {
  if (!special_ || scheme_ == "file") return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

bool same_origin(const WebUrl& a, const WebUrl& b) {
  return a.has_host() && b.has_host() && a.scheme() == b.scheme() && a.host() == b.host() &&
         a.effective_port() == b.effective_port();
}

void WebUrl::pop_if_empty() {
  if (!opaque_ && segments_.size() > 1 && segments_.back().empty()) segments_.pop_back();
}

void WebUrl::push_segment(std::string_view segment) {
  if (opaque_ || segment == "." || segment == "..") return;
  // The lone "/" of an address without a path is not doubled.
  if (segments_.size() == 1 && segments_.front().empty()) segments_.clear();
  std::string encoded;
  append_encoded(segment, EncodeSet::path_segment, special_, encoded);
  segments_.push_back(std::move(encoded));
}

void WebUrl::append_query_pair(std::string_view name, std::string_view value) {
  std::string& query = query_.emplace(query_.value_or(std::string()));
  if (!query.empty()) query.push_back('&');
  query += form_urlencode(name);
  query.push_back('=');
  query += form_urlencode(value);
}

std::string WebUrl::serialize() const {
  std::string out = scheme_ + ":";
  if (opaque_) {
    out += opaque_path_;
  } else {
    if (has_host_) {
      out += "//";
      if (!username_.empty() || password_) {
        out += username_;
        if (password_) out += ":" + *password_;
        out.push_back('@');
      }
      out += host_;
      if (port_) out += ":" + std::to_string(*port_);
    }
    // A path starting with an empty segment and no host would read back as a host.
    if (!has_host_ && segments_.size() > 1 && segments_.front().empty()) out += "/.";
    for (const auto& segment : segments_) out += "/" + segment;
  }
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

}  // namespace myrelbrook::base
