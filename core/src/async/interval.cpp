/*
 * Keeps one due time under a mutex and moves it on whenever a due tick is taken. tick() loops over
 * try_tick() and sleeps until the deadline, while reset() moves that deadline and raises the
 * sleepers so that they read it again.
 */
#include "async/interval.hpp"

namespace tavrel::async {

Interval::Interval(Executor ex, Clock::duration period, MissedTicks mode)
    : ex_(std::move(ex)), period_(period), mode_(mode), s_(std::make_shared<State>()) {
  s_->next = Clock::now();
}

Interval::Clock::time_point Interval::next_deadline(Clock::time_point due, Clock::time_point now,
                                                    Clock::duration period, MissedTicks mode) {
  // With due 100, period 10 and now 125, Delay gives 135. Burst gives 110, already past, so the
  // next try_tick() succeeds at once.
  if (mode == MissedTicks::Delay && now > due) return now + period;
  return due + period;
}

bool Interval::ready() const {
  std::lock_guard lock(s_->mu);
  return Clock::now() >= s_->next;
}

Interval::Clock::time_point Interval::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->next;
}

bool Interval::try_tick() {
  std::lock_guard lock(s_->mu);
  auto now = Clock::now();
  // Test and advance share one lock, so two callers cannot take the same tick.
  if (now < s_->next) return false;
  s_->next = next_deadline(s_->next, now, period_, mode_);
  return true;
}

void Interval::reset() {
  std::lock_guard lock(s_->mu);
  s_->next = Clock::now() + period_;
  s_->wakers.wake_all();
}

void Interval::add_waker(std::shared_ptr<Waker> w) const {
  std::lock_guard lock(s_->mu);
  s_->wakers.add(std::move(w));
}

void Interval::remove_waker(const std::shared_ptr<Waker>& w) const {
  std::lock_guard lock(s_->mu);
  s_->wakers.remove(w);
}

Task<void> Interval::tick() {
  auto w = std::make_shared<Waker>();
  add_waker(w);
  struct Unsubscribe {
    const Interval& i;
    std::shared_ptr<Waker> w;
    ~Unsubscribe() { i.remove_waker(w); }
  } guard{*this, w};
  // A reset while waiting raises the waker, and the wait restarts on the new deadline.
  while (!try_tick()) co_await w->wait(deadline());
}

}  // namespace tavrel::async
