/*
 * Validates the local server's replies to an installation claim: API version and echoed sequence
 * first, then whether the claim was allowed and, if so, its lease.
 */
#include "update/install_claim.h"

namespace myrelbrook::update {

using config::invalid_reply_error;
using nlohmann::json;

Status check_claim_sequence(const json& reply, std::uint64_t expected_sequence) {
  if (auto s = config::check_api_version(reply); !s) return s;
  auto sequence = reply.find("sequence");
  if (sequence == reply.end()) return make_error(invalid_reply_error());
  std::uint64_t value = 0;
  // The sequence may be an unsigned or a positive signed JSON integer; zero, negatives, floats and
  // strings fall to the error branch.
  if (sequence->is_number_unsigned()) {
    value = sequence->get<std::uint64_t>();
  } else if (sequence->is_number_integer() && sequence->get<std::int64_t>() > 0) {
    value = static_cast<std::uint64_t>(sequence->get<std::int64_t>());
  } else {
    return make_error(invalid_reply_error());
  }
  // Beyond kMaxSafeInteger the value is refused, and a reply carrying any sequence but this
  // claim's is invalid.
  if (value < 1 || value > config::kMaxSafeInteger || value != expected_sequence) {
    return make_error(invalid_reply_error());
  }
  return {};
}

Result<std::optional<std::string>> check_claim_reply(const json& reply, std::uint64_t expected_sequence) {
  if (auto s = check_claim_sequence(reply, expected_sequence); !s) return s.failure();
  auto allowed = reply.find("allowed");
  if (allowed == reply.end() || !allowed->is_boolean()) return make_error(invalid_reply_error());
  auto lease = reply.find("lease");
  if (allowed->get<bool>()) {
    if (lease == reply.end() || !lease->is_string() || !config::has_non_blank(lease->get_ref<const std::string&>())) {
      return make_error(invalid_reply_error());
    }
    return std::optional<std::string>(lease->get<std::string>());
  }
  // A refused claim may omit the lease or send null; any other lease value makes the reply
  // invalid.
  if (lease != reply.end() && !lease->is_null()) return make_error(invalid_reply_error());
  return std::optional<std::string>();
}

}  // namespace myrelbrook::update
