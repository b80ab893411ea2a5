#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "async/runtime.hpp"
#include "async/waker.hpp"

namespace tavrel::async {

// One permit, like a binary semaphore that saturates at one: `notify()` hands the permit to
// a waiter, or keeps it for the next one when nobody waits; several notifies keep only one.
// Usable as a `select` source: ready while a permit is kept; take it with `try_take()`.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify();
  // Waits for the permit and consumes it.
  Task<void> wait();
  // Waits at most `timeout`; false when it ran out (no permit consumed).
  Task<bool> wait_for(std::chrono::steady_clock::duration timeout);
  // Consumes a kept permit without waiting.
  bool try_take();
  bool ready() const;

  void add_waker(std::shared_ptr<Waker> w) const;
  void remove_waker(const std::shared_ptr<Waker>& w) const;

 private:
  Task<bool> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

  mutable std::mutex mu_;
  bool permit_ = false;
  mutable WakerList wakers_;
};

// Wake-all that keeps nothing: `notify_all()` wakes whoever waits at that moment and is then
// forgotten. A waiter that must check a condition first takes a ticket before checking, and
// waits on that ticket: a notify after the ticket was taken ends the wait at once, so the
// notify between the check and the wait is not lost:
//
//   auto t = changes.ticket();
//   if (!condition()) co_await changes.wait(t);
class NotifyAll {
 public:
  struct Ticket {
    std::uint64_t epoch = 0;
  };

  NotifyAll() = default;
  NotifyAll(const NotifyAll&) = delete;
  NotifyAll& operator=(const NotifyAll&) = delete;

  void notify_all();
  Ticket ticket() const;
  // Waits for a notify after now.
  Task<void> wait();
  // Waits for a notify after `t` was taken.
  Task<void> wait(Ticket t);
  // Bounded forms: false on timeout.
  Task<bool> wait_for(std::chrono::steady_clock::duration timeout);
  Task<bool> wait_for(Ticket t, std::chrono::steady_clock::duration timeout);

 private:
  Task<bool> wait_until(Ticket t, std::optional<std::chrono::steady_clock::time_point> deadline);

  mutable std::mutex mu_;
  std::uint64_t epoch_ = 0;
  WakerList wakers_;
};

}  // namespace tavrel::async
