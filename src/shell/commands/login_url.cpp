#include "shell/commands/login_url.h"

#include "base/ascii.h"
#include "base/url_host.h"
#include "base/web_url.h"

namespace myrelbrook::shell {

UrlParseResult parse_https_url(std::string_view raw) {
  UrlParseResult result;
  const auto written = base::written_authority(raw);
  if (!written) return result;
  result.scheme = written->scheme;
  if (result.scheme != "https") {
    result.outcome = UrlParse::Untrusted;
    return result;
  }

  // The host as written decides first: one this check does not read (brackets,
  // percent-encoding, non-ASCII) is refused as untrusted even where the
  // shared reader would map it onto the sign-in host.
  const std::string& host = written->host;
  if (host.find('[') != std::string::npos || (written->port && written->port->find('[') != std::string::npos)) {
    result.outcome = UrlParse::Untrusted;
    return result;
  }
  if (written->port && !base::read_port(*written->port)) return result;
  if (host.empty()) return result;
  for (unsigned char c : host) {
    if (c >= 0x80 || c == '%') {
      result.outcome = UrlParse::Untrusted;
      return result;
    }
  }
  for (unsigned char c : host) {
    if (base::is_forbidden_domain_char(c)) return result;
  }

  const auto url = base::WebUrl::parse(raw);
  if (!url) {
    // Left are dotted numbers outside IPv4's range: a host, and not ours.
    result.outcome = UrlParse::Untrusted;
    return result;
  }
  std::string path;
  for (const auto& segment : url->path_segments()) path += "/" + segment;
  result.outcome = UrlParse::Parsed;
  result.url = ParsedHttpsUrl{base::ascii::to_lower(host), path};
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
