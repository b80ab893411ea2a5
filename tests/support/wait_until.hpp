#pragma once

// The one way the suites wait for something to happen: the condition is checked at once and
// then again every millisecond or few until it holds or the bound has passed. A test that waits
// on what it needs, with a generous bound, stays right on a loaded machine and is quick on an
// idle one; a fixed sleep is either too short under load or wasted time without it.

#include <algorithm>
#include <chrono>
#include <thread>

namespace tavrel::test {

// True as soon as `done()` holds; false when it still does not hold after `timeout` (it is
// asked once more at the end, so a condition that became true during the last pause counts).
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto pause = 1ms;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return static_cast<bool>(done());
    std::this_thread::sleep_for(pause);  // polled: the condition has no event to wait on
    pause = std::min(pause * 2, std::chrono::milliseconds(5));
  }
}

}  // namespace tavrel::test
