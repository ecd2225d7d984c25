#pragma once
// One blocking HTTP(S) request over libcurl. Each call owns its own handles,
// so any number of threads may call perform() at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace myrelbrook::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive ASCII comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b);

// The head of the final reply (interim 1xx heads are skipped).
struct Head {
  long status = 0;
  Headers headers;  // names as received, values without surrounding blanks

  // First value of the header, if present.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
};

struct Response {
  Head head;
  std::string body;  // empty when the body was streamed to on_body
};

// A callback's verdict: nullopt goes on, a text aborts the request with that text.
using Verdict = std::optional<std::string>;

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  Headers headers;
  // Default headers libcurl would add that must not be sent, e.g. "Accept".
  std::vector<std::string> suppressed_headers;
  std::optional<std::string> body;

  bool allow_https = true;
  bool follow_redirects = false;
  long max_redirects = 10;
  // Direct connection: no proxy, whatever the environment says.
  bool direct = false;
  // Extra CA bundle to trust instead of the system store (tests).
  std::optional<std::string> ca_file;

  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds total_timeout{0};    // 0: none
  // Longest silence once the request is on its way: no byte of the reply
  // for this long aborts it. 0: none.
  std::chrono::milliseconds idle_timeout{0};

  // Checked at least every 50 ms while the request runs; true aborts it.
  std::function<bool()> cancelled;
  // Called once when the final head is complete.
  std::function<Verdict(const Head&)> on_head;
  // Receives the body piece by piece instead of collecting it.
  std::function<Verdict(std::string_view)> on_body;
};

// The process-wide HTTP and TLS set-up. Process entry calls it before any
// thread exists; the clients call it too, so a second call is a no-op.
void init_once();

// Text of a request aborted through `cancelled`.
inline constexpr const char* kCancelledText = "Request cancelled";

// Text of a request or transfer given up for want of data.
std::string read_timeout_text(std::chrono::milliseconds limit);

// Runs the request on the calling thread. Fails with libcurl's text (plus its
// detail), a callback's text, or kCancelledText.
Result<Response> perform(const Request& request);

// Value of a "Range" header for bytes [first, last].
std::string range_value(std::uint64_t first, std::uint64_t last);

}  // namespace myrelbrook::platform::http
