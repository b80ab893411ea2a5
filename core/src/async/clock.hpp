#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>

namespace tavrel::async {

// The run time's one clock. Every timer, interval, sleep and deadline of the toolkit, and every
// schedule built on it (heartbeats, retries, polls, back-offs, the quit's grace), reads this
// clock. In the program it is the steady clock; in the test programs a test may hold it still
// and move it on by hand (`test_clock.hpp`), so that a schedule of seconds is checked at the
// exact instants it names, at once, however busy the machine.
struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  // The steady clock's own time points: both clocks share one epoch, so a time point kept by
  // code that predates this clock means the same instant.
  using time_point = std::chrono::steady_clock::time_point;
  // Never goes back while the program runs. A test's hold keeps it still or moves it forward;
  // only after a hold has ended can it be behind where the test left it, which is why nothing
  // that waits on the held clock may outlive the hold (`test_clock.hpp`).
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

// How long a reactor may sleep for a timer of `Clock`: as long as the timer asks in the
// program; in the test programs never long (a reactor asleep when a hold begins must come to
// see it), and while a test holds the clock still a millisecond at most, so that the reactor
// sees the test move the clock past a deadline.
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d);
  static Clock::duration to_wait_duration(const Clock::time_point& t);
};

using Timer = boost::asio::basic_waitable_timer<Clock, ClockWaitTraits>;

namespace detail {

// Marks a coroutine's wait for `deadline` for as long as it lives, so that a test driving the
// clock can see what the run time waits for (`test_clock::wait_for_deadline`). Nothing in the
// program's build.
class PendingDeadline {
 public:
  explicit PendingDeadline(Clock::time_point deadline);
  // Out of line: the test programs' clock takes the wait off its list here.
  ~PendingDeadline();  // NOLINT(performance-trivially-destructible)
  PendingDeadline(const PendingDeadline&) = delete;
  PendingDeadline& operator=(const PendingDeadline&) = delete;

 private:
  Clock::time_point deadline_;
};

}  // namespace detail

}  // namespace tavrel::async
