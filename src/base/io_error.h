#pragma once
// An error as a small record with an optional cause, so that a caller can
// look through wrappers (an HTTP error around a file error, a path around an
// OS error) for the condition it cares about.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "base/result.h"

namespace myrelbrook::platform {

enum class ErrorKind : unsigned char { io, http, decode, verify, other };

struct ErrorRecord {
  ErrorKind kind = ErrorKind::other;
  // errno as the OS reported it; 0 when the error did not come from the OS.
  int os_code = 0;
  // The display text of this error alone.
  std::string message;
  std::shared_ptr<const ErrorRecord> cause;
};

// "<system description> (os error N)".
std::string os_error_text(int code);
// An I/O error of the OS with its display text.
ErrorRecord os_error(int code);
// `<inner text> at path "<path>"` (backslashes doubled), with `inner` as cause.
ErrorRecord path_error(ErrorRecord inner, const std::filesystem::path& path);
// An error of another kind wrapping `cause`.
ErrorRecord wrap_error(ErrorKind kind, std::string message, ErrorRecord cause);

// A value or an error record.
template <class T>
using IoResult = Result<T, ErrorRecord>;

}  // namespace myrelbrook::platform
