#pragma once
// A value or an error: Result<T> carries an error text (native operations
// report failures as text), Result<T, E> any other error type (IoResult).
// failure() hands the error on unchanged to a result of another value type.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace myrelbrook {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

namespace detail {
// What error() shows: an Error's text, any other error type as it is.
inline const std::string& shown(const Error& error) { return error.message; }
template <class E>
const E& shown(const E& error) {
  return error;
}
}  // namespace detail

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  decltype(auto) error() const& { return detail::shown(std::get<1>(v_)); }
  E&& error() && requires(!std::is_same_v<E, Error>) { return std::get<1>(std::move(v_)); }

  // The error as it is, for `return r.failure();` from a function with another value type.
  const E& failure() const& { return std::get<1>(v_); }
  E&& failure() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  decltype(auto) error() const& { return detail::shown(error_); }
  E&& error() && requires(!std::is_same_v<E, Error>) { return std::move(error_); }

  const E& failure() const& { return error_; }
  E&& failure() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace myrelbrook
