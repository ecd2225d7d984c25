/*
 * Parses absolute URL text into WebUrl's parts and writes them back. parse cleans the text,
 * lower-cases the scheme and then takes one of four routes: an opaque path for a non-special
 * scheme without a leading "/", parse_file for file, an authority cut into user info, host and
 * port, or straight to parse_path_and_rest, where every non-opaque route ends. Each part is
 * percent-encoded with its own encode set as it is stored, so serialize only joins them.
 * push_segment, pop_if_empty and append_query_pair edit a parsed URL in place, and origin,
 * effective_port and same_origin compare URLs by scheme, host and port.
 */
#include "base/web_url.h"

#include <array>
#include <cstdio>
#include <limits>

#include "base/ascii.h"
#include "base/gcc_false_restrict.h"
#include "base/url_host.h"

namespace myrelbrook::base {
namespace {

using ascii::hex_value;
using ascii::is_alpha;
using ascii::is_digit;
using ascii::is_hex;
constexpr char lower(char c) { return ascii::to_lower(c); }

// Only these schemes have a default port; file and every other scheme yield none, so
// effective_port is empty for them unless a port was given.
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

// Every byte outside printable ASCII is in every set; the path set extends the fragment set with
// "#", "?", "{" and "}", userinfo and path_segment build on path, and the two query sets stand
// apart.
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
    // Only this set uses the special flag: a backslash in a pushed segment of a special URL is
    // encoded, since parse_path_and_rest splits special paths at backslashes too.
    case EncodeSet::path_segment: return path || c == '/' || c == '%' || (special && c == '\\');
  }
  return false;
}

// Always upper-case hex: a space becomes "%20" and byte 0xE9 becomes "%E9".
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

// Called on already encoded text, where "%" is left as it is, so "%2e" still names a dot segment;
// of two-byte input only ".." matches, longer input is lower-cased first.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Outer C0 controls and blanks go, and so do tabs and line breaks anywhere.
std::string cleaned(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  return text;
}

// Length of the scheme before its ":", none for a relative text.
std::optional<std::size_t> scheme_length(std::string_view text) {
  // The scheme is a letter followed by letters, digits, "+", "-" or "."; "HTTP:x" gives 4, while
  // "1a:", text without ":" or any other byte before the colon gives none.
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  std::size_t p = 1;
  while (p < text.size() && (is_alpha(text[p]) || is_digit(text[p]) || text[p] == '+' || text[p] == '-' ||
                             text[p] == '.')) {
    ++p;
  }
  if (p >= text.size() || text[p] != ':') return std::nullopt;
  return p;
}

// A special scheme's authority after any number of slashes, either way; `rest`
// is left at what follows it.
std::string_view special_authority(std::string_view& rest) {
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // The authority ends at the first "/", "\\", "?" or "#", or at the end: "//host/a" gives "host"
  // and leaves "/a" in rest.
  std::size_t end = rest.find_first_of("/\\?#");
  if (end == std::string_view::npos) end = rest.size();
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);
  return authority;
}

struct AuthorityCut {
  std::optional<std::string_view> userinfo;
  std::string_view host;
  std::optional<std::string_view> port;
};

// User info up to the last "@"; the port follows the first ":" outside brackets.
AuthorityCut cut_authority(std::string_view authority) {
  AuthorityCut cut;
  // The last "@" is used, so "a@b@host" has user info "a@b"; bracket tracking keeps the colons of
  // "[::1]:8080" out of the cut, giving host "[::1]" and port "8080".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    cut.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  cut.host = authority;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      cut.host = authority.substr(0, k);
      cut.port = authority.substr(k + 1);
      break;
    }
  }
  return cut;
}

}  // namespace

// Space becomes "+", letters, digits and "*-._" stay, and every other byte is percent-encoded, so
// "a b&c" becomes "a+b%26c".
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

// Only digits; the check after each step keeps the value far inside 32 bits, so "65536" and "8a"
// give none, while empty text gives 0 and parse calls it only on non-empty text.
std::optional<std::uint16_t> read_port(std::string_view text) {
  std::uint32_t port = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::optional<WrittenAuthority> written_authority(std::string_view raw) {
  const std::string text = cleaned(raw);
  const auto length = scheme_length(text);
  if (!length) return std::nullopt;
  WrittenAuthority out;
  out.scheme = ascii::to_lower(std::string_view(text).substr(0, *length));
  if (!is_special(out.scheme) || out.scheme == "file") return out;
  std::string_view rest = std::string_view(text).substr(*length + 1);
  const AuthorityCut cut = cut_authority(special_authority(rest));
  out.host = cut.host;
  if (cut.port) out.port = std::string(*cut.port);
  return out;
}

Result<WebUrl> WebUrl::parse(std::string_view raw) {
  // The limit applies to the raw text, before cleaning.
  if (raw.size() > std::numeric_limits<std::uint32_t>::max()) {
    return make_error("URLs more than 4 GB are not supported");
  }
  const std::string text = cleaned(raw);
  const auto length = scheme_length(text);
  if (!length) return make_error("relative URL without a base");
  WebUrl url;
  url.scheme_ = ascii::to_lower(std::string_view(text).substr(0, *length));
  url.special_ = is_special(url.scheme_);
  std::string_view rest(text);
  rest.remove_prefix(*length + 1);

  if (!url.special_ && !rest.starts_with("/")) {
    // Other schemes without a hierarchy ("mailto:x") are kept whole.
    url.opaque_ = true;
    // The fragment is cut first, at the first "#", so a "?" after it stays in the fragment; what
    // remains before the first "?" is the opaque path, which only gets unprintable bytes encoded.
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
  // Reached only by a non-special scheme with a single leading "/", such as "foo:/a", which has no
  // host at all.
  if (!has_authority) return parse_path_and_rest(std::move(url), rest);
  if (url.scheme_ == "file") return parse_file(std::move(url), rest);
  std::string_view authority;
  if (url.special_) {
    authority = special_authority(rest);
  } else {
    // The "//" is dropped; a non-special authority ends only at "/", "?" or "#".
    rest.remove_prefix(2);
    std::size_t authority_end = rest.find_first_of("/?#");
    if (authority_end == std::string_view::npos) authority_end = rest.size();
    authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end);
  }

  const AuthorityCut cut = cut_authority(authority);
  if (cut.userinfo) {
    // The user name ends at the first ":" and the password is everything after it, colons
    // included; an empty password is not stored, so "u:@h" serialises as "u@h".
    std::size_t colon = cut.userinfo->find(':');
    append_encoded(cut.userinfo->substr(0, colon), EncodeSet::userinfo, true, url.username_);
    if (colon != std::string_view::npos) {
      std::string password;
      append_encoded(cut.userinfo->substr(colon + 1), EncodeSet::userinfo, true, password);
      if (!password.empty()) url.password_ = std::move(password);
    }
  }
  const std::string_view host_text = cut.host;
  const std::optional<std::string_view> port_text = cut.port;
  if (host_text.empty()) {
    if (url.special_ && url.scheme_ != "file") return make_error("empty host");
    if (!url.special_ && (port_text || cut.userinfo)) return make_error("empty host");
  } else {
    auto host = url.special_ ? parse_special_host(host_text) : parse_opaque_host(host_text);
    if (!host) return host.failure();
    url.host_ = std::move(host).value();
  }
  // An empty host still counts as present, so serialize writes the "//" back.
  url.has_host_ = true;
  if (port_text && !port_text->empty()) {
    const auto port = read_port(*port_text);
    if (!port) return make_error("invalid port number");
    if (default_port(url.scheme_) != port) url.port_ = port;
  }

  return parse_path_and_rest(std::move(url), rest);
}

// Splits rest at the first "?" or "#" and resolves the path into segments_ as it goes: ".."
// removes the previous segment and "." is dropped, and when either ends the path an empty segment
// keeps the trailing slash, so "/a/b/.." gives "a" and "" and serialises as "/a/".
Result<WebUrl> WebUrl::parse_path_and_rest(WebUrl url, std::string_view rest) {
  const std::string_view separators = url.special_ ? "/\\" : "/";
  std::size_t path_end = rest.find_first_of("?#");
  if (path_end == std::string_view::npos) path_end = rest.size();
  std::string_view path = rest.substr(0, path_end);
  rest.remove_prefix(path_end);
  // Another scheme's empty path stays empty; a special one's becomes "/".
  const bool segments = url.special_ || !path.empty();
  // One leading separator is dropped because serialize writes a "/" before each stored segment.
  if (!path.empty() && separators.find(path.front()) != std::string_view::npos) path.remove_prefix(1);
  while (segments) {
    std::size_t sep = path.find_first_of(separators);
    const bool last = sep == std::string_view::npos;
    std::string_view segment = last ? path : path.substr(0, sep);
    std::string buffer;
    append_encoded(segment, EncodeSet::path, url.special_, buffer);
    if (is_double_dot(buffer)) {
      // ".." at the root has nothing to remove, so "/../a" gives the same segments as "/a".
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

  // The query runs to the first "#"; special schemes also encode "'" in it.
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
      if (!host) return host.failure();
      // parse_special_host lower-cases first, so "LOCALHOST" is dropped as well.
      if (*host != "localhost") url.host_ = std::move(host).value();
    }
  }
  return parse_path_and_rest(std::move(url), rest);
}

// port_ holds only a non-default port, so otherwise the scheme's default fills in.
std::optional<std::uint16_t> WebUrl::effective_port() const { return port_ ? port_ : default_port(scheme_); }

std::string WebUrl::origin() const {
  // Non-special schemes and file give the opaque origin "null"; otherwise the default port never
  // shows, as it is never stored.
  if (!special_ || scheme_ == "file") return "null";
  std::string out = scheme_ + "://" + host_;
  // A false -Wrestrict of GCC 12 at -O3 (see gcc_false_restrict.h).
  MYRELBROOK_GCC_FALSE_RESTRICT_BEGIN
  if (port_) out += ":" + std::to_string(*port_);
  MYRELBROOK_GCC_FALSE_RESTRICT_END
  return out;
}

// Effective ports are compared, and a URL without a host never matches, not even itself.
bool same_origin(const WebUrl& a, const WebUrl& b) {
  return a.has_host() && b.has_host() && a.scheme() == b.scheme() && a.host() == b.host() &&
         a.effective_port() == b.effective_port();
}

void WebUrl::pop_if_empty() {
  // Removes one trailing empty segment unless it is the only one, so "/a/" becomes "/a" but "/"
  // stays.
  if (!opaque_ && segments_.size() > 1 && segments_.back().empty()) segments_.pop_back();
}

void WebUrl::push_segment(std::string_view segment) {
  // Dot segments are ignored rather than resolved, and an opaque URL is left unchanged.
  if (opaque_ || segment == "." || segment == "..") return;
  // The lone "/" of an address without a path is not doubled.
  if (segments_.size() == 1 && segments_.front().empty()) segments_.clear();
  // With the path_segment set "a/b" is stored as the single segment "a%2Fb" and a literal "%" as
  // "%25".
  std::string encoded;
  append_encoded(segment, EncodeSet::path_segment, special_, encoded);
  segments_.push_back(std::move(encoded));
}

void WebUrl::append_query_pair(std::string_view name, std::string_view value) {
  // Starts an empty query when there is none, otherwise keeps the existing one; pairs are joined
  // with "&" and form-encoded, so ("q", "a b") on "x=1" gives "x=1&q=a+b".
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
      // User info is written only when there is a user name or a stored password, and the ":" only
      // with a password.
      if (!username_.empty() || password_) {
        out += username_;
        if (password_) out += ":" + *password_;
        out.push_back('@');
      }
      out += host_;
      // A false -Wrestrict of GCC 12 at -O3 (see gcc_false_restrict.h).
      MYRELBROOK_GCC_FALSE_RESTRICT_BEGIN
      if (port_) out += ":" + std::to_string(*port_);
      MYRELBROOK_GCC_FALSE_RESTRICT_END
    }
    // A path starting with an empty segment and no host would read back as a host.
    if (!has_host_ && segments_.size() > 1 && segments_.front().empty()) out += "/.";
    // Each segment is preceded by "/", so a special URL's single empty segment gives the lone "/",
    // and no segments give no path.
    for (const auto& segment : segments_) out += "/" + segment;
  }
  // Query and fragment were encoded when stored and are appended as they are; a present but empty
  // query still writes "?".
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

}  // namespace myrelbrook::base
