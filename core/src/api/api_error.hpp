#pragma once

// The error of every agent-API call.

#include <cstdint>
#include <string>
#include <variant>

#include "async/runtime.hpp"
#include "common/result.hpp"
#include "json/json.hpp"

namespace tavrel::api {

class ApiError {
 public:
  // The request could not be sent or its reply head did not arrive; also local file errors
  // of a download. `text` is the HTTP client's (or the system's) one-line description.
  struct Network {
    std::string text;
    friend bool operator==(const Network&, const Network&) = default;
  };
  // The computer was removed from the account.
  struct Revoked {
    friend bool operator==(const Revoked&, const Revoked&) = default;
  };
  // Any other failure reply, a success reply that does not read, or a download failure.
  struct Http {
    std::string message;
    json::Json body;  // null when the reply was not JSON
    std::uint16_t status = 0;
    friend bool operator==(const Http&, const Http&) = default;
  };
  using Value = std::variant<Network, Revoked, Http>;

  ApiError() = default;
  // Implicit, so that a call returns `Network{...}`, `Revoked{}` or `Http{...}` as its error.
  ApiError(Network n) : value_(std::move(n)) {}
  ApiError(Revoked r) : value_(r) {}
  ApiError(Http h) : value_(std::move(h)) {}

  static ApiError network(std::string text) { return Network{std::move(text)}; }
  static ApiError revoked() { return Revoked{}; }
  static ApiError http(std::string message, json::Json body, std::uint16_t status) {
    return Http{std::move(message), std::move(body), status};
  }

  const Value& value() const { return value_; }
  bool is_network() const { return std::holds_alternative<Network>(value_); }
  bool is_revoked() const { return std::holds_alternative<Revoked>(value_); }
  const Http* http_error() const { return std::get_if<Http>(&value_); }
  // The HTTP status of an Http failure, else 0.
  std::uint16_t status() const;

  // A failure the engine may retry: a network failure, a status of 500 or above, or 429.
  bool is_passing() const;

  // "bağlantı hatası: {text}", "bu bilgisayar hesaptan kaldırıldı", or the Http message.
  std::string display() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  Value value_;
};

// Every agent-API call: the one error type is part of the operation's name, so signatures read
// as what they return.
template <class T>
using ApiTask = async::Task<Result<T, ApiError>>;

}  // namespace tavrel::api
