#pragma once
// An error as a small record with an optional cause, so that a caller can
// look through wrappers (an HTTP error around a file error, a path around an
// OS error) for the condition it cares about.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>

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

template <class T>
class [[nodiscard]] IoResult {
 public:
  IoResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  IoResult(ErrorRecord error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const ErrorRecord& error() const& { return std::get<1>(v_); }
  ErrorRecord&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ErrorRecord> v_;
};

template <>
class [[nodiscard]] IoResult<void> {
 public:
  IoResult() = default;
  IoResult(ErrorRecord error) : error_(std::move(error)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const ErrorRecord& error() const& { return error_; }
  ErrorRecord&& error() && { return std::move(error_); }

 private:
  ErrorRecord error_;
  bool failed_ = false;
};

}  // namespace myrelbrook::platform
