#pragma once
// The claim of an installation with the local server and its release: the
// routes and the checks of their replies. The update commands send them
// through their injected post_local.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "config/local_protocol.h"

namespace myrelbrook::update {

inline constexpr config::LocalRoute kClaimRoute{"POST", "/api/launcher-update/claim"};
inline constexpr config::LocalRoute kReleaseRoute{"POST", "/api/launcher-update/release"};

// The reply names this claim's sequence (and a version we speak).
Status check_claim_sequence(const nlohmann::json& reply, std::uint64_t expected_sequence);
// The lease when the claim is allowed, none when it is refused.
Result<std::optional<std::string>> check_claim_reply(const nlohmann::json& reply, std::uint64_t expected_sequence);

}  // namespace myrelbrook::update
