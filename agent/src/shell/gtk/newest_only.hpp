#pragma once

// Lets through only what is newer than everything let through before: the state events and tray
// calls carry the number of the refresh that made them, and one that arrives after a newer one
// is dropped. Used on the main thread only.

#include <cstdint>

namespace tavrel::shell {

class NewestOnly {
 public:
  bool admit(std::uint64_t sequence) {
    if (sequence <= last_) return false;
    last_ = sequence;
    return true;
  }

 private:
  std::uint64_t last_ = 0;
};

}  // namespace tavrel::shell
