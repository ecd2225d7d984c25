// The probe's Content-Range parser against a tiny reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "update/download_bounds.h"

namespace {

// Reference parser: accepts only "bytes 0-0/", then at most one '+', then decimal digits. Leading
// zeros are dropped and zero is refused. Totals above 2^64-1 are refused by comparing equal-length
// digit strings, so "18446744073709551616" > max.
std::optional<std::uint64_t> reference(std::string_view v) {
  const std::string prefix = "bytes 0-0/";
  if (v.rfind(prefix, 0) != 0) return std::nullopt;
  std::string digits(v.substr(prefix.size()));
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const auto nonzero = digits.find_first_not_of('0');
  if (nonzero == std::string::npos) return std::nullopt;  // the value 0
  digits.erase(0, nonzero);
  const std::string max = "18446744073709551615";
  if (digits.size() > max.size() || (digits.size() == max.size() && digits > max)) return std::nullopt;
  return std::stoull(digits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  // Aborts on any disagreement, including one side giving a value where the other gives nullopt.
  if (myrelbrook::update::parse_probe_content_range(value) != reference(value)) std::abort();
  return 0;
}
