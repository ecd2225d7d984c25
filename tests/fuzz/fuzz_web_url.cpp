// The URL reader: what it writes reads back the same, with the same origin,
// and an address is always of its own origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/web_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using myrelbrook::base::WebUrl;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = WebUrl::parse(text);
  if (!url) return 0;
  const std::string written = url->serialize();
  auto again = WebUrl::parse(written);
  if (!again) std::abort();
  if (again->serialize() != written) std::abort();
  if (again->origin() != url->origin()) std::abort();
  if (url->has_host() != again->has_host()) std::abort();
  if (url->has_host() && !myrelbrook::base::same_origin(*url, *again)) std::abort();
  return 0;
}
