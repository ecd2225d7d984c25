#include "platform/curl_support.h"

#include <mutex>

#include "base/ascii.h"

namespace myrelbrook::platform::http {

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace detail {

using base::ascii::trim;

std::string curl_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  std::string_view extra = trim(detail);
  if (!extra.empty() && extra != text) {
    text += ": ";
    text += extra;
  }
  return text;
}

HeadLine take_head_line(Head& head, bool& head_done, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    head = Head{};
    head_done = false;
    return HeadLine::taken;
  }
  if (trim(line).empty()) return HeadLine::blank;
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return HeadLine::taken;
}

}  // namespace detail
}  // namespace myrelbrook::platform::http
