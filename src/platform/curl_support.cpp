/*
 * Implements the libcurl helpers that both clients share: one-time global setup, growing a header
 * list, error text, and the header-callback logic that builds each reply head inside a
 * TransferState. take_header_line runs once per header line. It starts a fresh head on each status
 * line, collects the fields, and at the blank line either lets a followed redirect's head pass or
 * calls finish_head. finish_head records the status and runs the owner's verdict once. After the
 * transfer, final_head hands out whatever head is held.
 */
#include "platform/curl_support.h"

#include <mutex>

#include "base/ascii.h"

namespace myrelbrook::platform::http {

void init_once() {
  static std::once_flag once;
  // call_once runs curl_global_init a single time, even when several threads start transfers at
  // once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace detail {

using base::ascii::trim;

// When the list was not empty, libcurl returns the same head. The old pointer is released before
// reset so that no node is freed twice. On failure `list` keeps owning the old nodes.
bool append_header(HeaderList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();  // now part of next
  list.reset(next);
  return true;
}

// Example: a connect failure whose buffer holds extra text gives libcurl's text, then ": ", then
// that text. An empty detail, or one equal to libcurl's text, adds nothing.
std::string curl_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  std::string_view extra = trim(detail);
  if (!extra.empty() && extra != text) {
    text += ": ";
    text += extra;
  }
  return text;
}

namespace {

// Stays 0 when libcurl has no status yet.
long response_code(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

std::size_t take_header_line(TransferState& state, CURL* easy, std::string_view line, Followed followed,
                             const OnHead& on_head) {
  // Refreshed on every line, even after an abort, so header traffic counts as data moving.
  state.last_activity = std::chrono::steady_clock::now();
  // Once a verdict has stopped the transfer, every later line returns 0 again.
  if (state.abort_text) return 0;
  // Each status line begins a new head, dropping the fields of an interim 1xx reply or a followed
  // redirect.
  if (line.starts_with("HTTP/")) {
    state.head = Head{};
    state.head_done = false;
    return line.size();
  }
  // A non-blank line without a colon is accepted but not kept. Name and value are trimmed, so
  // "Location:  /x" becomes ("Location", "/x").
  if (!trim(line).empty()) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      state.head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
    }
    return line.size();
  }
  // The blank line ends a head, and its status decides whether this head is the reply's.
  const long status = response_code(easy);
  if (status >= 100 && status < 200) return line.size();  // interim head, the real one follows
  bool follows = false;
  switch (followed) {
    case Followed::never:
      break;
    case Followed::redirect_url:
      // A 3xx counts as followed only when libcurl reports an address for it.
      if (status >= 300 && status < 400) {
        char* location = nullptr;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
        follows = location != nullptr;
      }
      break;
    case Followed::location:
      // Example: a 302 with a Location field passes on, while a 304, or a 302 without Location, is
      // judged as final.
      follows = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                state.head.header("Location");
      break;
  }
  // A followed head is not judged; the next status line replaces it.
  if (follows) return line.size();
  return finish_head(state, easy, on_head) ? line.size() : 0;
}

bool finish_head(TransferState& state, CURL* easy, const OnHead& on_head) {
  // Only the first call runs on_head; later calls return true without judging again.
  if (state.head_done) return true;
  state.head.status = response_code(easy);
  state.head_done = true;
  if (on_head) {
    // A returned text is the reason to stop. It is kept in abort_text, and false makes the
    // callback return 0.
    if (auto verdict = on_head(state.head)) {
      state.abort_text = std::move(*verdict);
      return false;
    }
  }
  return true;
}

Head final_head(TransferState& state, CURL* easy) {
  // With no finished head, the status comes straight from libcurl. The head is moved out, so the
  // state no longer holds it.
  if (!state.head_done) state.head.status = response_code(easy);
  return std::move(state.head);
}

}  // namespace detail
}  // namespace myrelbrook::platform::http
