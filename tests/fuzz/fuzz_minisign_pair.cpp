// parse_minisign_pair: no crash, and only the decoder's, the UTF-8 check's
// and minisign's own messages. The input is "<key text>\0<signature text>".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the regex is compiled once for all runs. regex_match needs the whole message to
  // equal one alternative, so extra text around a known message fails.
  static const std::regex allowed(
      "Invalid symbol [0-9]+, offset [0-9]+\\.|Invalid last symbol [0-9]+, offset [0-9]+\\.|"
      "Invalid input length: [0-9]+|Invalid padding|"
      "invalid utf-8 sequence of [1-3] bytes from index [0-9]+|incomplete utf-8 byte sequence from index [0-9]+|"
      "Invalid encoding in minisign data|This signature algorithm is not supported by this implementation");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Without a NUL, the whole input is the key and the signature is empty. With one, everything
  // after the first NUL is the signature, later NULs included.
  const auto split = input.find('\0');
  const std::string_view key = input.substr(0, split);
  const std::string_view signature = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  auto pair = myrelbrook::update::parse_minisign_pair(key, signature);
  if (!pair && !std::regex_match(pair.error(), allowed)) std::abort();
  return 0;
}
