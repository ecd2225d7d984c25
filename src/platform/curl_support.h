#pragma once
// Pieces both libcurl clients (the blocking request and the transfer loop) share.
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "platform/http.h"

namespace myrelbrook::platform::http::detail {

// libcurl's text for the code, with the error buffer's detail when it adds any.
std::string curl_text(CURLcode code, const char* detail);

enum class HeadLine { taken, blank };

// Feeds one line of a reply head: a status line starts a new head (after an
// interim reply or a followed redirect), a field line is added. The blank
// line that ends a head is left to the caller.
HeadLine take_head_line(Head& head, bool& head_done, std::string_view line);

}  // namespace myrelbrook::platform::http::detail
