/*
 * Builds error records for OS and I/O failures: an errno becomes display text, and path_error and
 * wrap_error nest an existing record as the shared, immutable cause of a new one.
 */
#include "base/io_error.h"

#include <cstring>

namespace myrelbrook::platform {

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

ErrorRecord os_error(int code) { return ErrorRecord{ErrorKind::io, code, os_error_text(code), nullptr}; }

ErrorRecord path_error(ErrorRecord inner, const std::filesystem::path& path) {
  std::string quoted;
  // Each backslash and double quote in the path gets a backslash before it, so C:\a is shown as
  // "C:\\a" in the message.
  for (char c : path.string()) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  std::string message = inner.message + " at path \"" + quoted + "\"";
  return ErrorRecord{ErrorKind::io, 0, std::move(message), std::make_shared<const ErrorRecord>(std::move(inner))};
}

ErrorRecord wrap_error(ErrorKind kind, std::string message, ErrorRecord cause) {
  return ErrorRecord{kind, 0, std::move(message), std::make_shared<const ErrorRecord>(std::move(cause))};
}

}  // namespace myrelbrook::platform
