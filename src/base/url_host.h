#pragma once
// Hosts as the URL Standard reads them: a special scheme's domain (percent-
// decoded, lower-cased, an IPv4 address in any of its forms normalised) or
// IPv6 address, and another scheme's host kept as written. Part of WebUrl.
#include <string>
#include <string_view>

#include "base/result.h"

namespace myrelbrook::base {

// A forbidden domain code point (C0 control, space, "%", "#", "/", ":", ...).
bool is_forbidden_domain_char(unsigned char c);

// The serialised host of http, https, ws, wss, ftp or file; IPv6 in brackets.
Result<std::string> parse_special_host(std::string_view input);

// The host of another scheme's authority: C0 controls and non-ASCII bytes percent-encoded.
Result<std::string> parse_opaque_host(std::string_view input);

}  // namespace myrelbrook::base
