#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "async/clock.hpp"
#include "async/runtime.hpp"
#include "async/waker.hpp"

namespace tavrel::async {

// What an interval does with ticks it could not deliver on time.
enum class MissedTicks {
  Burst,  // keep the grid start + k*period: missed ticks come at once, back to back
  Delay,  // after a late tick, the next is due one period after that tick was taken
};

// A periodic timer whose first tick is due at once. Thread-safe. Usable as a timed `select`
// source: ready while a tick is due; take it with `try_tick()`.
class Interval {
 public:
  using Clock = async::Clock;

  Interval(Executor ex, Clock::duration period, MissedTicks mode);
  Interval(const Interval&) = delete;  // a copy would share the schedule
  Interval& operator=(const Interval&) = delete;
  Interval(Interval&&) noexcept = default;
  Interval& operator=(Interval&&) noexcept = default;

  // Waits for the next due tick and consumes it. Cancel-safe.
  Task<void> tick();
  // A tick is due now.
  bool ready() const;
  // When the next tick is due.
  Clock::time_point deadline() const;
  // Consumes a due tick; false when none is due.
  bool try_tick();
  // The next tick is due one period from now.
  void reset();

  Clock::duration period() const { return period_; }
  MissedTicks mode() const { return mode_; }

  void add_waker(std::shared_ptr<Waker> w) const;
  void remove_waker(const std::shared_ptr<Waker>& w) const;

  // The deadline that follows a tick due at `due` and taken at `now`.
  static Clock::time_point next_deadline(Clock::time_point due, Clock::time_point now,
                                         Clock::duration period, MissedTicks mode);

 private:
  struct State {
    std::mutex mu;
    Clock::time_point next;
    WakerList wakers;  // raised by reset(), which can move the deadline
  };

  Executor ex_;
  Clock::duration period_;
  MissedTicks mode_;
  std::shared_ptr<State> s_;
};

}  // namespace tavrel::async
