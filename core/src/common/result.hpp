#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error.hpp"

namespace tavrel {

// Wraps an error so that it converts into any Result<T, E>: `return Fail(Error("bad job id"));`
template <class E>
struct Failure {
  E error;
};
template <class E>
Failure<std::decay_t<E>> Fail(E&& e) {
  return {std::forward<E>(e)};
}
inline Failure<Error> Fail(std::string message) {
  return {Error(std::move(message))};
}
inline Failure<Error> Fail(const char* message) {
  return {Error(message)};
}

// Either a value or an error. Errors are values throughout the program: no exceptions cross
// an interface.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Implicit, so that a function returns its value, or `Fail(...)`, as it stands.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, T>,
                                      int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <class F>
  Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return assert(ok()), std::get<0>(v_); }
  const T& value() const& { return assert(ok()), std::get<0>(v_); }
  T&& value() && { return assert(ok()), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return assert(!ok()), std::get<1>(v_); }
  E&& error() && { return assert(!ok()), std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

// Success or an error, without a value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  // Implicit, so that a function returns `Fail(...)` as it stands.
  template <class F>
  Result(Failure<F> f) : err_(E(std::move(f.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return assert(failed_), err_; }
  E&& error() && { return assert(failed_), std::move(err_); }

 private:
  E err_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tavrel
