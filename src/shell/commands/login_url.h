#pragma once
// The check of a sign-in address a page asks us to open in the browser: the
// shared URL reader (base/web_url.h) with rules of its own about the text as
// written, since the browser is handed that text, not the parsed form.
#include <optional>
#include <string>
#include <string_view>

namespace myrelbrook::shell {

inline constexpr const char* kLoginHost = "login.microsoftonline.com";
inline constexpr const char* kLoginPathPrefix = "/consumers/oauth2/v2.0/authorize";
inline constexpr const char* kInvalidLoginUrl = "invalid Microsoft login URL";
inline constexpr const char* kUntrustedLoginUrl = "untrusted Microsoft login URL";

// An absolute https address as a browser would read it; scheme and host in
// lower case, path with dot segments resolved and percent-encoded.
struct ParsedHttpsUrl {
  std::string host;
  std::string path;
};

enum class UrlParse { Parsed, Invalid, Untrusted };

struct UrlParseResult {
  UrlParse outcome = UrlParse::Invalid;
  std::string scheme;                 // set whenever a scheme was found
  std::optional<ParsedHttpsUrl> url;  // only when Parsed
};

// Invalid: no absolute URL. Untrusted: a scheme other than https, or a host
// this check does not read as written (non-ASCII, percent signs, brackets,
// dotted numbers that are no IPv4 address).
UrlParseResult parse_https_url(std::string_view text);

enum class LoginUrlCheck { Trusted, Untrusted, Invalid };

// Trusted only for the sign-in host and path prefix, and only when the raw
// text is exactly what was checked (no control character and no blank that
// the parser would have dropped).
LoginUrlCheck check_login_url(std::string_view raw);

}  // namespace myrelbrook::shell
