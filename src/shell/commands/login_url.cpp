#include "shell/commands/login_url.h"

#include <vector>

#include "base/ascii.h"

namespace myrelbrook::shell {
namespace {

using base::ascii::is_alpha;
using base::ascii::is_digit;
std::string lowered(std::string_view s) { return base::ascii::to_lower(s); }
bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Outer C0 characters and blanks go; tab, LF and CR go anywhere.
std::string clean_input(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_c0_or_space(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && is_c0_or_space(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool single_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = lowered(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool in_path_encode_set(unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

std::string encode_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (in_path_encode_set(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Path text after the authority (up to the query or fragment) to its parsed form.
std::string parse_path(std::string_view text) {
  std::vector<std::string> segments;
  if (!text.empty()) {
    // The authority ended at a slash; everything after it is segments.
    std::string_view rest = text.substr(1);
    for (;;) {
      std::size_t cut = rest.find_first_of("/\\");
      std::string_view segment = rest.substr(0, cut);
      const bool last = cut == std::string_view::npos;
      if (double_dot(segment)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (single_dot(segment)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(encode_segment(segment));
      }
      if (last) break;
      rest = rest.substr(cut + 1);
    }
  }
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  return path.empty() ? "/" : path;
}

}  // namespace

UrlParseResult parse_https_url(std::string_view raw) {
  UrlParseResult result;
  const std::string text = clean_input(raw);

  if (text.empty() || !is_alpha(text[0])) return result;
  std::size_t colon = 1;
  while (colon < text.size() &&
         (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' || text[colon] == '-' ||
          text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return result;
  result.scheme = lowered(std::string_view(text).substr(0, colon));
  if (result.scheme != "https") {
    result.outcome = UrlParse::Untrusted;
    return result;
  }

  std::size_t pos = colon + 1;
  while (pos < text.size() && (text[pos] == '/' || text[pos] == '\\')) ++pos;
  std::size_t authority_end = text.find_first_of("/\\?#", pos);
  if (authority_end == std::string::npos) authority_end = text.size();
  std::string_view authority = std::string_view(text).substr(pos, authority_end - pos);

  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.find('[') != std::string_view::npos) {
    result.outcome = UrlParse::Untrusted;
    return result;
  }
  std::string_view host = authority;
  if (std::size_t port_colon = authority.find(':'); port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    std::string_view port = authority.substr(port_colon + 1);
    unsigned long value = 0;
    for (char c : port) {
      if (!is_digit(c)) return result;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return result;
    }
  }
  if (host.empty()) return result;
  for (unsigned char c : host) {
    if (c >= 0x80 || c == '%') {
      result.outcome = UrlParse::Untrusted;
      return result;
    }
  }
  for (unsigned char c : host) {
    if (forbidden_host_char(c)) return result;
  }

  std::size_t path_end = text.find_first_of("?#", authority_end);
  if (path_end == std::string::npos) path_end = text.size();
  std::string_view path_text = std::string_view(text).substr(authority_end, path_end - authority_end);

  result.outcome = UrlParse::Parsed;
  result.url = ParsedHttpsUrl{lowered(host), parse_path(path_text)};
  return result;
}

LoginUrlCheck check_login_url(std::string_view raw) {
  const UrlParseResult parsed = parse_https_url(raw);
  if (parsed.outcome == UrlParse::Invalid) return LoginUrlCheck::Invalid;
  // What the browser gets is the raw text: anything the parser cleaned away
  // would make the checked address differ from the opened one.
  for (unsigned char c : raw) {
    if (c <= 0x20 || c == 0x7F) return LoginUrlCheck::Untrusted;
  }
  if (parsed.outcome != UrlParse::Parsed) return LoginUrlCheck::Untrusted;
  if (parsed.url->host != kLoginHost) return LoginUrlCheck::Untrusted;
  if (parsed.url->path.rfind(kLoginPathPrefix, 0) != 0) return LoginUrlCheck::Untrusted;
  return LoginUrlCheck::Trusted;
}

}  // namespace myrelbrook::shell
