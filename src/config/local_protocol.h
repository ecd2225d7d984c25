#pragma once
// The local server's protocol as its client and the update commands read it:
// a route, the API version and the texts of a reply that does not fit.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace myrelbrook::config {

struct LocalRoute {
  std::string_view method;
  std::string_view path;
};

inline constexpr const char* kApiVersionHeader = "x-myrelbrook-api-version";
inline constexpr const char* kVersionMismatchText =
    "Версии лаунчера и интерфейса несовместимы. Перезапустите лаунчер.";
inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1

std::string invalid_reply_error();

// An object whose `apiVersion`, when present, is 1.
Status check_api_version(const nlohmann::json& reply);

// True when `text` holds a character outside Unicode White_Space.
bool has_non_blank(std::string_view text);

}  // namespace myrelbrook::config
