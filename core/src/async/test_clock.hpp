#pragma once

// The run time's clock under a test's hand. Only test programs link it (clock_test.cpp);
// in the program `Clock` is the steady clock (clock_steady.cpp) and nothing here is defined.
//
// While a `PausedClock` lives, `Clock::now()` stands still and moves only when the test says.
// A schedule is then checked exactly: the test waits, on the real clock and with a bound that
// only catches a hang, until the code under test waits for the instant the schedule names
// (`wait_for_deadline`), moves the clock there (`advance_to`), and waits for what should
// happen then; whatever it sees is stamped with `Clock::now()`, the instant it moved to.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "async/clock.hpp"

namespace tavrel::async::test_clock {

// Holds the clock still from its construction (at the time it then reads) to its destruction;
// after that it is the steady clock again, which may be behind where the test left it. So
// nothing that waits on the held clock may outlive it: a test declares it before its run time,
// engines and fakes, so that it goes last. Made while a wait for a deadline is pending, or while
// another one holds the clock, it throws `std::logic_error`.
class PausedClock {
 public:
  PausedClock();
  ~PausedClock();
  PausedClock(const PausedClock&) = delete;
  PausedClock& operator=(const PausedClock&) = delete;

  Clock::time_point now() const;
  // Moves the clock on by `d`, or to `t` (never back): every wait due by then ends.
  void advance(Clock::duration d);
  void advance_to(Clock::time_point t);

  // Waits on the real clock, for at most `bound`, until some coroutine waits for exactly
  // `deadline`; false when none did.
  bool wait_for_deadline(Clock::time_point deadline,
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // The same, until at least `waiters` coroutines wait for exactly `deadline`.
  bool wait_for_waiters(Clock::time_point deadline, std::size_t waiters,
                        std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // The instants waited for now, earliest first.
  std::vector<Clock::time_point> deadlines() const;
  // `deadlines()` as offsets in milliseconds from `origin`, for a failure's message.
  std::string describe_deadlines(Clock::time_point origin) const;
};

}  // namespace tavrel::async::test_clock
