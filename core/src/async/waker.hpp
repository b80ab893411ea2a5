#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrel::async {

// A sticky wake-up for one waiting coroutine. Sources raise it on every send, notify, close
// or reset; a raise with nobody waiting is kept until the next wait, so a waiter that
// subscribes, checks its condition and then waits can never miss a raise.
//
// The wait itself is a timer on the waiter's own executor: a pending wait therefore belongs
// to its io_context (destroyed with it) and supports per-operation cancellation like any
// Asio operation.
class Waker {
 public:
  using Clock = std::chrono::steady_clock;

  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Thread-safe; may be called from any thread, also from outside the run time.
  void wake();
  // Consumes a kept raise, if any.
  bool take();

  // Waits until raised (consuming the raise) or until `deadline`; one waiter at a time. True
  // when raised, false on timeout. A cancelled wait throws like any cancelled Asio operation.
  boost::asio::awaitable<bool> wait(std::optional<Clock::time_point> deadline = std::nullopt);

 private:
  std::mutex mu_;
  bool raised_ = false;
  boost::asio::steady_timer* timer_ = nullptr;  // the pending wait, cleared before it ends
};

// The wakers subscribed to one source. Not locked itself: the owner guards it with the
// source's own mutex.
class WakerList {
 public:
  void add(std::shared_ptr<Waker> w) { list_.push_back(std::move(w)); }
  void remove(const std::shared_ptr<Waker>& w);
  void wake_all() const {
    for (const auto& w : list_) w->wake();
  }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<std::shared_ptr<Waker>> list_;
};

// A source for `select`: says whether taking from it would not wait, without taking, and
// raises subscribed wakers whenever that may have changed.
template <class S>
concept Source = requires(const S& s, std::shared_ptr<Waker> w) {
  { s.ready() } -> std::convertible_to<bool>;
  s.add_waker(w);
  s.remove_waker(w);
};

// A source that becomes ready at a point in time (no waker is raised when it falls due).
template <class S>
concept TimedSource = Source<S> && requires(const S& s) {
  { s.deadline() } -> std::convertible_to<std::chrono::steady_clock::time_point>;
};

}  // namespace tavrel::async
