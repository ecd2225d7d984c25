#pragma once
// Strict standard Base64 (padding required, no blanks, unused bits zero)
// and UTF-8 validation, with the texts the user sees.
#include <string>
#include <string_view>

#include "base/result.h"

namespace myrelbrook::update {

// Bytes, or "Invalid symbol B, offset N.", "Invalid last symbol B, offset N.",
// "Invalid input length: N", "Invalid padding".
Result<std::string> decode_base64(std::string_view text);
// Nothing, or "invalid utf-8 sequence of N bytes from index I" /
// "incomplete utf-8 byte sequence from index I".
Status check_utf8(std::string_view bytes);
// Base64 text decoded and checked as UTF-8 text.
Result<std::string> decode_base64_text(std::string_view text);
inline Result<std::string> decode_base64_utf8(std::string_view text) { return decode_base64_text(text); }

std::string encode_base64(std::string_view bytes);

}  // namespace myrelbrook::update
