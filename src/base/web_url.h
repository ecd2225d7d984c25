#pragma once
// The one reader of absolute URLs, after the URL Standard: lower-cased scheme,
// the special schemes' (http, https, ws, wss, ftp, file) ASCII, IPv4 and IPv6
// hosts, other schemes' hosts as written, default ports dropped, dot segments
// resolved, percent-encoding. Non-ASCII hosts of special schemes are refused
// instead of being mapped through IDNA. tests/url/ checks it against Node's URL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace myrelbrook::base {

class WebUrl {
 public:
  // Parses an absolute address; errors are the parser's texts
  // ("relative URL without a base", "empty host", "invalid port number", ...).
  static Result<WebUrl> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  bool special() const { return special_; }
  const std::string& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  // Serialised host ("" when none); IPv6 in brackets.
  const std::string& host() const { return host_; }
  bool has_host() const { return has_host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  // Path segments of a hierarchical path (without the separators).
  const std::vector<std::string>& path_segments() const { return segments_; }
  bool opaque_path() const { return opaque_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  void clear_query() { query_.reset(); }
  void clear_fragment() { fragment_.reset(); }
  // Drops one trailing empty segment (a path ending in "/", other than "/" alone).
  void pop_if_empty();
  // Appends one segment, percent-encoded so that it cannot add further
  // segments; "." and ".." are left out.
  void push_segment(std::string_view segment);
  // Appends application/x-www-form-urlencoded pairs to the query.
  void append_query_pair(std::string_view name, std::string_view value);

  // The written port, else the scheme's default (none for other schemes).
  std::optional<std::uint16_t> effective_port() const;
  // The Standard's serialised origin: "scheme://host[:port]", "null" for
  // other schemes and file.
  std::string origin() const;

  // The normalised written form.
  std::string serialize() const;

  friend bool operator==(const WebUrl& a, const WebUrl& b) { return a.serialize() == b.serialize(); }

 private:
  static Result<WebUrl> parse_path_and_rest(WebUrl url, std::string_view rest);
  static Result<WebUrl> parse_file(WebUrl url, std::string_view rest);

  std::string scheme_;
  bool special_ = false;
  std::string username_;
  std::optional<std::string> password_;
  bool has_host_ = false;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_ = false;
  std::string opaque_path_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Same scheme, host and effective port, both with a host. Unlike the
// Standard's opaque origins, this also relates addresses of our own scheme.
bool same_origin(const WebUrl& a, const WebUrl& b);

// The port text of an authority: digits only, at most 65535 ("" reads as 0).
std::optional<std::uint16_t> read_port(std::string_view text);

// An address cut where WebUrl::parse cuts it, nothing in it read yet, for
// checks with rules about the text as written: the lower-cased scheme and,
// for a special scheme other than file, the host and port text of the
// authority (after the user info's last "@"; the port after the first ":"
// outside brackets). None for a relative text.
struct WrittenAuthority {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
};
std::optional<WrittenAuthority> written_authority(std::string_view text);

// application/x-www-form-urlencoded byte serialisation of one text.
std::string form_urlencode(std::string_view text);

}  // namespace myrelbrook::base
