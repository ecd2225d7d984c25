#pragma once
// Standard reason phrases of HTTP status codes (the IANA registry).
#include <optional>
#include <string_view>

namespace myrelbrook::platform::http {

// The registered phrase of `status`, or none for an unassigned or unused code.
std::optional<std::string_view> standard_reason_phrase(long status);

}  // namespace myrelbrook::platform::http
