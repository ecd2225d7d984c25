#pragma once
// Canonical JSON of a release manifest: compact, keys in UTF-16 code-unit
// order, fixed string escapes, integers of magnitude below 2^53 only.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace myrelbrook::update {

inline constexpr const char* kNoncanonicalNumberText = "Release manifest contains a noncanonical number";

// True when `a` orders strictly before `b` by UTF-16 code units. Allocates nothing.
bool compare_utf16_keys(std::string_view a, std::string_view b);

// Appends the canonical form of `value` to `buffer`. On failure the bytes
// written so far stay in `buffer`.
Status write_canonical_json(const nlohmann::json& value, std::string& buffer);

}  // namespace myrelbrook::update
