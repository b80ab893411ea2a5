/*
 * Joins messages from the outermost failure inwards; without a cause, the message stands alone.
 */
#include "common/error.hpp"

namespace tavrel {

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

}  // namespace tavrel
