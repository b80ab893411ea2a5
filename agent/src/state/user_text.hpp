#pragma once

// The outcome of a command body: nothing, or the text the interface shows in its error line.

#include <string>

#include "common/result.hpp"

namespace tavrel::agent {

using TextResult = Result<void, std::string>;

inline Failure<std::string> reject(std::string text) {
  return {std::move(text)};
}

}  // namespace tavrel::agent
