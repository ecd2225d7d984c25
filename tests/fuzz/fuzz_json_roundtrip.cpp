// Strict reader and canonical writer: no crash, and for accepted input
// write -> read -> write gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/canonical_json.h"
#include "update/strict_json.h"

using namespace myrelbrook::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = parse_strict_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) {
    if (value.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  std::string first;
  if (!write_canonical_json(*value, first)) return 0;
  auto again = parse_strict_json(first);
  if (!again) std::abort();
  std::string second;
  if (!write_canonical_json(*again, second)) std::abort();
  if (first != second) std::abort();
  return 0;
}
