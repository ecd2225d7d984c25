#pragma once
// Byte-count checks of the installer download.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace myrelbrook::update {

inline constexpr std::uint64_t kMaxUpdateSize = 2147483648ULL;  // 2 GiB, inclusive

inline constexpr const char* kUpdateTooLargeText = "Размер обновления слишком велик";
inline constexpr const char* kUpdateOver2GiBText = "Размер обновления превышает допустимые 2 ГиБ";
inline constexpr const char* kMoreBytesThanExpectedText = "updater origin returned more bytes than expected";

// position + length, or the text of the first failed test: overflow, 2 GiB,
// then `expected`. A success allocates nothing.
Result<std::uint64_t> check_download_bound(std::uint64_t position, std::uint64_t length,
                                   std::optional<std::uint64_t> expected);

// The total of a probe's Content-Range "bytes 0-0/<+?digits>", or none.
std::optional<std::uint64_t> parse_probe_content_range(std::string_view value);

}  // namespace myrelbrook::update
