/*
 * Talks to the registered local server at 127.0.0.1. build_local_request fixes the address, the
 * version header, the desktop cookie and the time limits. post_local_json sends a route's request,
 * parses the JSON reply and turns non-2xx replies into error texts. probe_local_health uses a
 * short total limit, rejects a bad head before the body and collects at most kHealthBodyLimit
 * bytes. check_health_reply then checks the instance id. The blocking forms forward unchanged.
 */
#include "shell/local_server/local_client.h"

#include <memory>

namespace myrelbrook::shell {
namespace http = platform::http;
using json = nlohmann::json;

namespace {

// The version header, when present, must be exactly "1" (every copy of it).
http::Verdict check_version_header(const http::Head& head) {
  // A missing header passes. Any copy other than "1" yields the mismatch text as the verdict, and
  // no verdict accepts the head.
  for (const auto& value : head.header_values(kApiVersionHeader)) {
    if (value != "1") return std::string(kVersionMismatchText);
  }
  return std::nullopt;
}

// Parse errors come back as error results instead of exceptions.
Result<json> parse_reply(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace

bool register_server_connection(platform::ManagedState& state, ServerConnection connection) {
  return state.manage(std::make_shared<ServerConnection>(std::move(connection)));
}

// The request is confined to plain HTTP on loopback with no redirects. connect, read and total map
// onto the connect, idle and total timeouts.
Result<http::Request> build_local_request(const ServerConnection& connection, const LocalRoute& route,
                                          const LocalClientTiming& timing) {
  http::Request request;
  request.method = std::string(route.method);
  request.url = "http://127.0.0.1:" + std::to_string(connection.port) + std::string(route.path);
  request.allow_https = false;
  request.follow_redirects = false;
  request.direct = true;
  request.connect_timeout = timing.connect;
  request.idle_timeout = timing.read;
  request.total_timeout = timing.total;
  // Only Host, these headers and the length go out.
  request.suppressed_headers = {"Accept", "Expect"};
  request.headers = {{kApiVersionHeader, "1"}, {"Cookie", "myrelbrook_desktop=" + connection.desktop_token}};
  return request;
}

Result<json> post_local_json(platform::ManagedState& state, const LocalRoute& route,
                             const std::optional<json>& body, const LocalClientTiming& timing) {
  std::shared_ptr<ServerConnection> registered = state.try_get<ServerConnection>();
  // Fails before any network traffic when no connection is registered.
  if (!registered) return make_error(kNotReadyText);
  const ServerConnection connection = *registered;

  auto request = build_local_request(connection, route, timing);
  if (!request) return request.failure();
  if (body) {
    try {
      // The body is compact JSON. The replace handler substitutes invalid UTF-8 in strings instead
      // of throwing; other JSON errors still become error results.
      request->body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const json::exception& e) {
      return make_error(e.what());
    }
    request->headers.emplace_back("Content-Type", "application/json");
  } else {
    // Without a body, even Content-Type is kept out, so only Host, the version header, the cookie
    // and the length go out.
    request->suppressed_headers.push_back("Content-Type");
  }
  request->on_head = check_version_header;

  auto response = http::perform(*request);
  if (!response) return response.failure();
  // The body is parsed and version-checked before the status, so error replies are read too.
  // Example: a 409 with {"error":"busy"} gives "busy", and a 500 with no error string gives
  // kRejectedText.
  auto value = parse_reply(response->body);
  if (!value) return value;
  if (auto s = check_api_version(*value); !s) return s.failure();
  const long status = response->head.status;
  if (status >= 200 && status <= 299) return value;
  auto error = value->find("error");
  if (error != value->end() && error->is_string()) return make_error(error->get<std::string>());
  return make_error(kRejectedText);
}

Result<json> post_local_json(platform::App& app, const LocalRoute& route, const std::optional<json>& body,
                             const LocalClientTiming& timing) {
  return post_local_json(app.state(), route, body, timing);
}

Result<json> post_local_json_blocking(platform::App& app, const LocalRoute& route, const std::optional<json>& body,
                                      const LocalClientTiming& timing) {
  return post_local_json(app, route, body, timing);
}

Result<bool> probe_local_health(const std::string& desktop_token, std::uint16_t port,
                                const std::string& expected_instance_id, const LocalClientTiming& timing) {
  // With the default timing, the whole probe must finish within 200 ms instead of 30 s.
  LocalClientTiming probe = timing;
  probe.total = timing.probe_total;
  auto request = build_local_request(ServerConnection{desktop_token, port}, kHealthRoute, probe);
  if (!request) return request.failure();
  request->suppressed_headers.push_back("Content-Type");
  request->on_head = [](const http::Head& head) -> http::Verdict {
    if (auto verdict = check_version_header(head)) return verdict;
    if (head.status != 200) return std::string(kNotConfirmedText);
    return std::nullopt;
  };
  std::string buffer;
  // Example: with 4000 bytes buffered, a 100-byte piece exceeds the 4096 limit and ends the probe
  // with kHealthTooLargeText. The reply is parsed from this buffer, not from response->body.
  request->on_body = [&buffer](std::string_view piece) -> http::Verdict {
    if (buffer.size() + piece.size() > kHealthBodyLimit) return std::string(kHealthTooLargeText);
    buffer.append(piece);
    return std::nullopt;
  };
  auto response = http::perform(*request);
  if (!response) return response.failure();
  auto value = parse_reply(buffer);
  if (!value) return value.failure();
  return check_health_reply(*value, expected_instance_id);
}

// Port and token arrive in the opposite order to probe_local_health.
Result<bool> probe_local_health_blocking(std::uint16_t port, const std::string& desktop_token,
                                         const std::string& expected_instance_id, const LocalClientTiming& timing) {
  return probe_local_health(desktop_token, port, expected_instance_id, timing);
}

// An empty expected id never matches. apiVersion must be the integer 1, instanceId must equal the
// expected id and ready must be a boolean. ok(false) means the server answered correctly but is
// not ready yet.
Result<bool> check_health_reply(const json& reply, const std::string& expected_instance_id) {
  if (auto s = check_api_version(reply); !s) return s.failure();
  auto version = reply.find("apiVersion");
  auto instance = reply.find("instanceId");
  auto ready = reply.find("ready");
  const bool valid = !expected_instance_id.empty() && version != reply.end() && version->is_number_integer() &&
                     *version == 1 && instance != reply.end() && instance->is_string() &&
                     instance->get_ref<const std::string&>() == expected_instance_id && ready != reply.end() &&
                     ready->is_boolean();
  if (!valid) return make_error(invalid_reply_error());
  return ready->get<bool>();
}

}  // namespace myrelbrook::shell
