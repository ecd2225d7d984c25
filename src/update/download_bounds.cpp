/*
 * Checks that a download's end offset survives overflow, the 2 GiB ceiling and any announced
 * total, and reads that total from a probe's Content-Range value.
 */
#include "update/download_bounds.h"

namespace myrelbrook::update {

Result<std::uint64_t> check_download_bound(std::uint64_t position, std::uint64_t length,
                                   std::optional<std::uint64_t> expected) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(position, length, &sum)) return make_error(kUpdateTooLargeText);
  // The ceiling is inclusive: position 2147483000 plus length 648 gives exactly kMaxUpdateSize and
  // passes.
  if (sum > kMaxUpdateSize) return make_error(kUpdateOver2GiBText);
  if (expected && sum > *expected) return make_error(kMoreBytesThanExpectedText);
  return sum;
}

std::optional<std::uint64_t> parse_probe_content_range(std::string_view value) {
  constexpr std::string_view kPrefix = "bytes 0-0/";
  if (value.size() < kPrefix.size() || value.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view number = value.substr(kPrefix.size());
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(total, std::uint64_t{10}, &total) ||
        __builtin_add_overflow(total, static_cast<std::uint64_t>(c - '0'), &total)) {
      return std::nullopt;
    }
  }
  // A total of 0, as in "bytes 0-0/0" or "bytes 0-0/+000", is refused like a malformed value.
  if (total == 0) return std::nullopt;
  return total;
}

}  // namespace myrelbrook::update
