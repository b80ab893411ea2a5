#pragma once

#include <memory>
#include <string>
#include <utility>

namespace tavrel {

// A failure as a value: a message, and optionally the failure that caused it.
// Shown plainly it is its message; `chain()` appends the causes as "message: cause".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  std::string chain() const;

  // Wraps this error as the cause of a new one: `err.context("invalid config.json")`.
  Error context(std::string message) const& { return Error(std::move(message), *this); }
  Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

  friend bool operator==(const Error& a, const Error& b) { return a.chain() == b.chain(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace tavrel
