#pragma once
// HTTP client of the local launcher server on 127.0.0.1. Every call is
// synchronous and builds its own connection; call it from worker or start-up
// threads, never from the main (window) thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/managed_state.h"
#include "base/result.h"
#include "config/local_protocol.h"
#include "platform/app.h"
#include "platform/http.h"

namespace myrelbrook::shell {

// The ready local server, registered once as managed state.
struct ServerConnection {
  std::string desktop_token;  // 32 lowercase hexadecimal digits
  std::uint16_t port = 0;
};

// Registers the connection; false when one was registered before.
bool register_server_connection(platform::ManagedState& state, ServerConnection connection);

// The protocol's own names (config/local_protocol.h), as this client spells them.
using config::check_api_version;
using config::has_non_blank;
using config::invalid_reply_error;
using config::kApiVersionHeader;
using config::kVersionMismatchText;
using config::LocalRoute;

inline constexpr LocalRoute kHealthRoute{"GET", "/api/health"};
inline constexpr LocalRoute kStartupStatusRoute{"GET", "/api/ui/startup-status"};
inline constexpr LocalRoute kFailStartupRoute{"POST", "/api/ui/fail-startup"};
inline constexpr LocalRoute kRejectRoute{"POST", "/api/ui/reject"};
inline constexpr LocalRoute kUseInstalledRoute{"POST", "/api/ui/use-installed"};

struct LocalClientTiming {
  std::chrono::milliseconds connect{2000};
  // Longest wait for the reply head or the next piece of the body.
  std::chrono::milliseconds read{15000};
  // From sending until the whole body has arrived.
  std::chrono::milliseconds total{30000};
  // Total limit of a health probe, in place of `total`.
  std::chrono::milliseconds probe_total{200};
};

inline constexpr const char* kNotReadyText = "Локальный сервис лаунчера ещё не готов";
inline constexpr const char* kRejectedText = "Локальный сервис отклонил запрос обновления";
inline constexpr const char* kNotConfirmedText = "Локальный сервис не подтвердил готовность";
inline constexpr const char* kHealthTooLargeText = "Ответ готовности превышает допустимый размер";
inline constexpr std::size_t kHealthBodyLimit = 4096;

// Address, method, version header, desktop cookie and time limits.
Result<platform::http::Request> build_local_request(const ServerConnection& connection, const LocalRoute& route,
                                                    const LocalClientTiming& timing = {});

// Sends the route's request (with a compact JSON body when given) to the
// registered server and returns the reply object, or an error text.
Result<nlohmann::json> post_local_json(platform::ManagedState& state, const LocalRoute& route,
                                       const std::optional<nlohmann::json>& body,
                                       const LocalClientTiming& timing = {});
Result<nlohmann::json> post_local_json(platform::App& app, const LocalRoute& route,
                                       const std::optional<nlohmann::json>& body,
                                       const LocalClientTiming& timing = {});

// GET /api/health on the given server: its `ready`, or an error text.
Result<bool> probe_local_health(const std::string& desktop_token, std::uint16_t port,
                                const std::string& expected_instance_id, const LocalClientTiming& timing = {});

// The start-up thread's forms; the calls above already block, so these
// return exactly what they return.
Result<nlohmann::json> post_local_json_blocking(platform::App& app, const LocalRoute& route,
                                                const std::optional<nlohmann::json>& body,
                                                const LocalClientTiming& timing = {});
Result<bool> probe_local_health_blocking(std::uint16_t port, const std::string& desktop_token,
                                         const std::string& expected_instance_id,
                                         const LocalClientTiming& timing = {});

Result<bool> check_health_reply(const nlohmann::json& reply, const std::string& expected_instance_id);

}  // namespace myrelbrook::shell
