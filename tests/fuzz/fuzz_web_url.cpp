// The URL reader: what it writes reads back the same, with the same origin,
// and an address is always of its own origin; the written parts it hands to
// checks of their own are the ones it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url_host.h"
#include "base/web_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using myrelbrook::base::WebUrl;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = WebUrl::parse(text);
  const auto parts = myrelbrook::base::written_authority(text);
  if (!url) return 0;
  if (!parts || parts->scheme != url->scheme()) std::abort();
  if (url->special() && url->scheme() != "file") {
    auto host = myrelbrook::base::parse_special_host(parts->host);
    if (!host || *host != url->host()) std::abort();
    const auto port = parts->port ? myrelbrook::base::read_port(*parts->port) : std::uint16_t{0};
    if (!port) std::abort();
    if (parts->port && !parts->port->empty() && url->effective_port() != port) std::abort();
  }
  const std::string written = url->serialize();
  auto again = WebUrl::parse(written);
  if (!again) std::abort();
  if (again->serialize() != written) std::abort();
  if (again->origin() != url->origin()) std::abort();
  if (url->has_host() != again->has_host()) std::abort();
  if (url->has_host() && !myrelbrook::base::same_origin(*url, *again)) std::abort();
  return 0;
}
