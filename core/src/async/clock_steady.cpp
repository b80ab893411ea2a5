#include "async/clock.hpp"

// The program's clock: the steady clock as it is, with nothing a test could move.

namespace tavrel::async {

Clock::time_point Clock::now() noexcept {
  return std::chrono::steady_clock::now();
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
  return d;
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
  return t - Clock::now();
}

namespace detail {

PendingDeadline::PendingDeadline(Clock::time_point deadline) : deadline_(deadline) {}
PendingDeadline::~PendingDeadline() = default;

}  // namespace detail

}  // namespace tavrel::async
