/*
 * Checks replies from the local server and finds non-blank text: a reply must be a JSON object
 * whose apiVersion, when present, is the number 1, and has_non_blank walks UTF-8 text one code
 * point at a time against the Unicode White_Space set.
 */
#include "config/local_protocol.h"

namespace myrelbrook::config {
namespace {

// Decodes one UTF-8 code point; invalid bytes count as non-blank.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The length comes from the lead byte alone, and continuation bytes are not checked; a sequence
  // cut off by the end of the text is read as one byte, so the index always advances and never
  // passes the end.
  size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string invalid_reply_error() { return "Лаунчер вернул некорректный ответ. Повторите попытку."; }

Status check_api_version(const nlohmann::json& reply) {
  if (!reply.is_object()) return make_error(invalid_reply_error());
  auto version = reply.find("apiVersion");
  if (version == reply.end()) return {};
  // The comparison is on the double value, so 1 and 1.0 both pass, while "1" as a string does not.
  if (version->is_number() && version->get<double>() == 1.0) return {};
  return make_error(kVersionMismatchText);
}

bool has_non_blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) return true;
  }
  return false;
}

}  // namespace myrelbrook::config
