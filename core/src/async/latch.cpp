/*
 * Holds a flag that goes from false to true once, and the watcher that cancels a task racing
 * against it. Waiters subscribe a waker, then test the flag in a loop around their sleep.
 */
#include "async/latch.hpp"

namespace tavrel::async {

void Latch::set() {
  std::lock_guard lock(mu_);
  set_ = true;
  wakers_.wake_all();
}

bool Latch::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Latch::add_waker(std::shared_ptr<Waker> w) const {
  std::lock_guard lock(mu_);
  wakers_.add(std::move(w));
}

void Latch::remove_waker(const std::shared_ptr<Waker>& w) const {
  std::lock_guard lock(mu_);
  wakers_.remove(w);
}

Task<void> Latch::wait() const {
  auto w = std::make_shared<Waker>();
  add_waker(w);
  struct Unsubscribe {
    const Latch& latch;
    std::shared_ptr<Waker> w;
    ~Unsubscribe() { latch.remove_waker(w); }
  } guard{*this, w};
  while (!is_set()) co_await w->wait();
}

namespace detail {

Task<void> watch_latch(std::shared_ptr<LatchRace> race) {
  race->latch->add_waker(race->waker);
  struct Unsubscribe {
    LatchRace& race;
    ~Unsubscribe() { race.latch->remove_waker(race.waker); }
  } guard{*race};
  for (;;) {
    // Tested before the latch: a task that has already finished keeps its result even if the latch
    // is set too.
    if (race->finished) co_return;
    // With the latch set before the task starts, this waits for the wake that run_in_race sends
    // after raising `started`.
    if (race->started && race->latch->is_set()) {
      race->halted = true;
      race->cancel.emit(boost::asio::cancellation_type::terminal);
      co_return;
    }
    co_await race->waker->wait();
  }
}

}  // namespace detail

}  // namespace tavrel::async
