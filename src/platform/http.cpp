/*
 * Runs one HTTP request to completion on the calling thread by driving a libcurl easy handle
 * through a private multi handle. perform() turns the Request into a header list and options, then
 * loops. Each pass runs curl_multi_perform, drains completion messages, checks cancellation and
 * the idle timeout, and waits at most kPollSlice. The callbacks share one Transfer: header lines
 * go to take_header_line, body bytes are collected or streamed, and activity times and abort texts
 * are recorded. After the loop, a loop abort wins over a callback abort, which wins over libcurl's
 * result, before the final head and body are returned.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/ascii.h"
#include "platform/curl_support.h"

namespace myrelbrook::platform::http {
namespace {

using namespace detail;
using Clock = std::chrono::steady_clock;

// The longest a single wait inside the transfer loop may block: bounds how
// late a cancel or an idle timeout is noticed.
constexpr std::chrono::milliseconds kPollSlice{25};

bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size() + 3) return false;
  return header_name_equals(url.substr(0, scheme.size()), scheme) &&
         url.substr(scheme.size(), 3) == "://";
}

struct Transfer {
  const Request* request = nullptr;
  // Head-parsing state and abort text, shared with the helpers of curl_support.
  TransferState state;
  std::string body;
  // Last upload byte count seen. Only a change in it counts as activity, not every progress tick.
  curl_off_t last_up = 0;
};

struct HeaderContext {
  Transfer* transfer;
  CURL* easy;
};

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<HeaderContext*>(user);
  const Request& request = *ctx->transfer->request;
  // Only a redirect libcurl has an address for is followed; the next head is the one.
  return take_header_line(ctx->transfer->state, ctx->easy, std::string_view(data, size * count),
                          request.follow_redirects ? Followed::redirect_url : Followed::never, request.on_head);
}

// Returning less than n makes libcurl abort the transfer. abort_text carries the real reason,
// which perform reports ahead of libcurl's result.
size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->state.last_activity = Clock::now();
  // Once aborted, every later chunk is refused.
  if (t->state.abort_text) return 0;
  if (t->request->cancelled && t->request->cancelled()) {
    t->state.abort_text = kCancelledText;
    return 0;
  }
  // Streamed bytes are not kept, so Response::body stays empty.
  if (t->request->on_body) {
    if (auto verdict = t->request->on_body(std::string_view(data, n))) {
      t->state.abort_text = std::move(*verdict);
      return 0;
    }
    return n;
  }
  t->body.append(data, n);
  return n;
}

// Returning nonzero aborts the transfer. This callback lets cancellation be noticed even while no
// body bytes arrive.
int xferinfo_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ulnow != t->last_up) {
    t->last_up = ulnow;
    t->state.last_activity = Clock::now();
  }
  if (t->request->cancelled && t->request->cancelled()) {
    t->state.abort_text = kCancelledText;
    return 1;
  }
  return 0;
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  return base::ascii::iequals(a, b);
}

std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (header_name_equals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Head::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (header_name_equals(k, name)) out.push_back(v);
  }
  return out;
}

std::string read_timeout_text(std::chrono::milliseconds limit) {
  return "Timeout was reached: no data received for " + std::to_string(limit.count()) + " milliseconds";
}

// Both ends are inclusive: range_value(0, 499) gives "bytes=0-499", which covers 500 bytes.
std::string range_value(std::uint64_t first, std::uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

Result<Response> perform(const Request& request) {
  init_once();
  const bool http = has_scheme(request.url, "http");
  const bool https = has_scheme(request.url, "https");
  // Plain http is always accepted, and https only with allow_https. The same list also limits
  // which schemes redirects may reach.
  if (!http && !(https && request.allow_https)) {
    return make_error("Unsupported URL scheme: only " + std::string(request.allow_https ? "http and https" : "http") +
                      " are allowed");
  }

  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) return make_error("Cannot create an HTTP client");
  CURL* e = easy.get();

  Transfer transfer;
  transfer.request = &request;
  HeaderContext header_ctx{&transfer, e};
  char error_buffer[CURL_ERROR_SIZE] = {};

  HeaderList header_list;
  auto add_header = [&](const std::string& line) { return append_header(header_list, line); };
  // A name followed by nothing but ":" tells libcurl to drop its default header of that name.
  for (const auto& name : request.suppressed_headers) {
    if (!add_header(name + ":")) return make_error("Cannot create an HTTP client");
  }
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return make_error("Cannot create an HTTP client");
  }

  const char* protocols = request.allow_https ? "http,https" : "http";
  // Each failed setopt clears set_ok for good. The later calls still run, and the whole setup
  // fails at the check below.
  bool set_ok = true;
  auto set = [&](CURLcode c) { set_ok = set_ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L));
  if (request.follow_redirects) set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, request.max_redirects));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_callback));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &header_ctx));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_callback));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, xferinfo_callback));
  set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer));
  set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  // An empty proxy and a no-proxy list of "*" override any proxy environment variables.
  if (request.direct) {
    set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
  }
  if (request.ca_file) set(curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file->c_str()));
  if (request.connect_timeout.count() > 0) {
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count())));
  }
  if (request.total_timeout.count() > 0) {
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count())));
  }
  // POST needs no method option because setting POSTFIELDS below makes libcurl send one. Other
  // methods, such as PUT, are sent as a custom request.
  if (request.method == "GET") {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else if (request.method == "HEAD") {
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (request.method != "POST") {
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  // Points into request.body, which stays alive for the whole call. A POST without a body gets an
  // empty one, which sends it with zero length.
  if (request.body) {
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data()));
  } else if (request.method == "POST") {
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, ""));
  }
  if (header_list) set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get()));
  if (!set_ok) return make_error("Cannot create an HTTP client");

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return make_error("Cannot create an HTTP client");

  const auto started = Clock::now();
  std::optional<std::string> loop_abort;
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      loop_abort = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      // Only the completion of this easy handle ends the loop and supplies its result.
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        finished = true;
      }
    }
    // If no handle is running and no message arrived, the loop also ends, with result left at
    // CURLE_OK.
    if (finished || running == 0) {
      finished = true;
      break;
    }
    if (request.cancelled && request.cancelled()) {
      loop_abort = kCancelledText;
      break;
    }
    if (request.idle_timeout.count() > 0) {
      // The silence is counted from the moment the request could be sent.
      curl_off_t pretransfer_us = 0;
      // A pretransfer time of 0 means the request is not yet on its way. The idle clock therefore
      // does not run during connect or the TLS handshake.
      curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
      if (pretransfer_us > 0) {
        auto sent = started + std::chrono::microseconds(pretransfer_us);
        // Silence is measured from the later of send time and last activity. If the request went
        // out 1 s after start and the last byte came at 4 s, a 5000 ms idle_timeout aborts once
        // now reaches 9 s.
        auto since = std::max(sent, transfer.state.last_activity);
        auto now = Clock::now();
        if (now - since >= request.idle_timeout) {
          loop_abort = read_timeout_text(request.idle_timeout);
          break;
        }
      }
    }
    // Waits for socket activity or at most 25 ms, which bounds how late a cancel or an idle
    // timeout is seen.
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kPollSlice.count()), nullptr);
  }
  curl_multi_remove_handle(multi.get(), e);

  if (loop_abort) return make_error(*loop_abort);
  if (transfer.state.abort_text) return make_error(*transfer.state.abort_text);
  if (result != CURLE_OK) return make_error(curl_text(result, error_buffer));

  Response response;
  // The head is the final one gathered from the header lines.
  response.head = final_head(transfer.state, e);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace myrelbrook::platform::http
