#include "async/clock.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/test_clock.hpp"

// The test programs' clock: the steady clock, or a stopped instant while a test holds it. The
// program never links it (tavrel_link_variant).

namespace tavrel::async {

namespace {

constexpr Clock::rep kRunning = -1;

// The longest a reactor sleeps for a timer of the clock while nothing holds it. A reactor arms
// its sleep when a timer is scheduled, with what the wait traits said then; one asleep on a far
// timer when a hold begins would not see the test move the clock past it. So it never sleeps
// longer than this, and at its next wake-up it arms the hold's millisecond instead.
constexpr auto kLongestSleep = std::chrono::milliseconds(10);

// While held, a reactor sleeps a millisecond at most, so that it sees each move soon.
constexpr auto kHeldSleep = std::chrono::milliseconds(1);

// The stopped instant, or kRunning.
std::atomic<Clock::rep> g_stopped{kRunning};

struct Pending {
  std::mutex mu;
  std::vector<Clock::time_point> deadlines;  // one entry per waiting coroutine
};

Pending& pending() {
  static Pending p;
  return p;
}

}  // namespace

Clock::time_point Clock::now() noexcept {
  const Clock::rep stopped = g_stopped.load(std::memory_order_acquire);
  if (stopped != kRunning) return time_point(duration(stopped));
  return std::chrono::steady_clock::now();
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
  const bool held = g_stopped.load(std::memory_order_acquire) != kRunning;
  return std::min<Clock::duration>(d, held ? kHeldSleep : kLongestSleep);
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
  return to_wait_duration(t - Clock::now());
}

namespace detail {

PendingDeadline::PendingDeadline(Clock::time_point deadline) : deadline_(deadline) {
  std::lock_guard lock(pending().mu);
  pending().deadlines.push_back(deadline_);
}

PendingDeadline::~PendingDeadline() {
  std::lock_guard lock(pending().mu);
  auto& d = pending().deadlines;
  d.erase(std::find(d.begin(), d.end(), deadline_));
}

}  // namespace detail

namespace test_clock {

PausedClock::PausedClock() {
  // Checked in every build: a hold that slipped would move the results of the tests it serves.
  // A wait begun before the hold has a deadline of the steady clock's, which the held clock
  // reaches only when the test moves it, unknown to the test; a second hold would end the first
  // one's at its own end.
  std::lock_guard lock(pending().mu);
  const std::size_t waiting = pending().deadlines.size();
  if (waiting > 0) {
    throw std::logic_error("PausedClock made while " + std::to_string(waiting) +
                           " waits are pending: hold the clock before anything waits on it");
  }
  Clock::rep was = kRunning;
  if (!g_stopped.compare_exchange_strong(was, Clock::now().time_since_epoch().count(),
                                         std::memory_order_acq_rel)) {
    throw std::logic_error("a second PausedClock while one holds the clock");
  }
}

PausedClock::~PausedClock() {
  g_stopped.store(kRunning, std::memory_order_release);
}

Clock::time_point PausedClock::now() const {
  return Clock::now();
}

void PausedClock::advance(Clock::duration d) {
  advance_to(now() + d);
}

void PausedClock::advance_to(Clock::time_point t) {
  Clock::rep at = g_stopped.load(std::memory_order_acquire);
  while (t.time_since_epoch().count() > at &&
         !g_stopped.compare_exchange_weak(at, t.time_since_epoch().count(),
                                          std::memory_order_acq_rel)) {
  }
}

std::vector<Clock::time_point> PausedClock::deadlines() const {
  std::vector<Clock::time_point> out;
  {
    std::lock_guard lock(pending().mu);
    out = pending().deadlines;
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool PausedClock::wait_for_deadline(Clock::time_point deadline,
                                    std::chrono::milliseconds bound) const {
  return wait_for_waiters(deadline, 1, bound);
}

bool PausedClock::wait_for_waiters(Clock::time_point deadline, std::size_t waiters,
                                   std::chrono::milliseconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    {
      std::lock_guard lock(pending().mu);
      const auto& d = pending().deadlines;
      if (static_cast<std::size_t>(std::count(d.begin(), d.end(), deadline)) >= waiters) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::string PausedClock::describe_deadlines(Clock::time_point origin) const {
  std::string out;
  for (auto t : deadlines()) {
    if (!out.empty()) out += ", ";
    out += std::to_string(std::chrono::duration<double, std::milli>(t - origin).count()) + " ms";
  }
  return out.empty() ? "none" : out;
}

}  // namespace test_clock

}  // namespace tavrel::async
