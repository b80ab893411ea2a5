/*
 * Two ways to wake coroutines: Notify passes on a single flag that one waiter clears, NotifyAll
 * advances a counter that waiters compare with their ticket. Both wait loops test the state and
 * subscribe a fresh waker under one lock, then sleep with the lock released.
 */
#include "async/notify.hpp"

namespace tavrel::async {

namespace {

// The destructor locks `mu`, so a guard must never go out of scope while its own coroutine holds
// that mutex.
struct Unsubscribe {
  std::mutex& mu;
  WakerList& list;
  std::shared_ptr<Waker> w;
  ~Unsubscribe() {
    std::lock_guard lock(mu);
    list.remove(w);
  }
};

}  // namespace

void Notify::notify() {
  std::lock_guard lock(mu_);
  permit_ = true;
  wakers_.wake_all();
}

bool Notify::try_take() {
  std::lock_guard lock(mu_);
  return std::exchange(permit_, false);
}

bool Notify::ready() const {
  std::lock_guard lock(mu_);
  return permit_;
}

void Notify::add_waker(std::shared_ptr<Waker> w) const {
  std::lock_guard lock(mu_);
  wakers_.add(std::move(w));
}

void Notify::remove_waker(const std::shared_ptr<Waker>& w) const {
  std::lock_guard lock(mu_);
  wakers_.remove(w);
}

Task<void> Notify::wait() {
  co_await wait_until(std::nullopt);
}

Task<bool> Notify::wait_for(Clock::duration timeout) {
  // The deadline is fixed once: a waiter with 5 s that loses the permit to another after 3 s
  // sleeps at most 2 s more.
  co_return co_await wait_until(Clock::now() + timeout);
}

// Every waiter is raised and the first to come back takes the permit; the others wait again.
// That hands the permit to exactly one waiter, and keeps it when nobody waits.
Task<bool> Notify::wait_until(std::optional<Clock::time_point> deadline) {
  for (;;) {
    auto w = std::make_shared<Waker>();
    {
      std::lock_guard lock(mu_);
      if (std::exchange(permit_, false)) co_return true;
      wakers_.add(w);
    }
    Unsubscribe guard{mu_, wakers_, w};
    // On timeout the permit gets a last look, so one that arrived just at the deadline is still
    // taken.
    if (!co_await w->wait(deadline)) co_return try_take();
  }
}

void NotifyAll::notify_all() {
  std::lock_guard lock(mu_);
  ++epoch_;
  wakers_.wake_all();
}

NotifyAll::Ticket NotifyAll::ticket() const {
  std::lock_guard lock(mu_);
  return Ticket{epoch_};
}

Task<void> NotifyAll::wait() {
  // Asio awaitables start lazily, so the ticket dates from when this coroutine first runs, not
  // from the call to wait().
  co_await wait_until(ticket(), std::nullopt);
}

Task<void> NotifyAll::wait(Ticket t) {
  co_await wait_until(t, std::nullopt);
}

Task<bool> NotifyAll::wait_for(Clock::duration timeout) {
  co_return co_await wait_until(ticket(), Clock::now() + timeout);
}

Task<bool> NotifyAll::wait_for(Ticket t, Clock::duration timeout) {
  co_return co_await wait_until(t, Clock::now() + timeout);
}

Task<bool> NotifyAll::wait_until(Ticket t, std::optional<Clock::time_point> deadline) {
  for (;;) {
    auto w = std::make_shared<Waker>();
    {
      std::lock_guard lock(mu_);
      // Nothing is consumed here: after one notify_all() moves the epoch from 7 to 8, every waiter
      // holding ticket 7 gets true.
      if (epoch_ != t.epoch) co_return true;
      wakers_.add(w);
    }
    Unsubscribe guard{mu_, wakers_, w};
    if (!co_await w->wait(deadline)) {
      std::lock_guard lock(mu_);
      co_return epoch_ != t.epoch;
    }
  }
}

}  // namespace tavrel::async
