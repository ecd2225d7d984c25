#pragma once
// Pieces both libcurl clients (the blocking request and the transfer loop) share.
#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace myrelbrook::platform::http::detail {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends one header line; false when libcurl could not.
bool append_header(HeaderList& list, const std::string& line);

// libcurl's text for the code, with the error buffer's detail when it adds any.
std::string curl_text(CURLcode code, const char* detail);

// What a transfer's libcurl callbacks share: the reply head as it comes in,
// whether it is final, why a callback stopped the transfer, when data last moved.
struct TransferState {
  Head head;
  bool head_done = false;
  std::optional<std::string> abort_text;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

using OnHead = std::function<std::optional<std::string>(const Head&)>;

// How a client tells that an ended 3xx head is one libcurl goes on to follow,
// so that the next head is the reply's.
enum class Followed {
  never,         // redirects are not followed
  redirect_url,  // libcurl has an address to go to
  location,      // 301, 302, 303, 307 or 308 with a Location field
};

// One call of a header callback; returns what the callback gives back to
// libcurl (0 stops the transfer). A status line starts a new head (after an
// interim reply or a followed redirect), a field line is added, and the
// blank line that ends the final head has it judged.
std::size_t take_header_line(TransferState& state, CURL* easy, std::string_view line, Followed followed,
                             const OnHead& on_head);

// The final head is in: lets the owner judge it, once; false when the
// verdict stopped the transfer.
bool finish_head(TransferState& state, CURL* easy, const OnHead& on_head);

// The head a finished transfer answers with: the final one, or for a reply
// that ended without one (a followed redirect's last), libcurl's status.
Head final_head(TransferState& state, CURL* easy);

}  // namespace myrelbrook::platform::http::detail
