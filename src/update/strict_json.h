#pragma once
// The strict JSON reader of the self-update. Unlike a lenient reader it
// refuses a byte-order mark and nesting deeper than 127, keeps the last of
// duplicate keys, holds integers unsigned or signed as they fit and every
// other number (-0, fractions, exponents, huge integers) as floating.
// Errors read "<reason> at line L column C".
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace myrelbrook::update {

inline constexpr int kMaxJsonDepth = 127;

Result<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace myrelbrook::update
