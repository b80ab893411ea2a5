#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/clock.hpp"
#include "async/runtime.hpp"

namespace tavrel::async {

namespace detail {
class WaitRegistry;
}

// A sticky wake-up for one waiting coroutine. Sources raise it on every send, notify, close
// or reset; a raise with nobody waiting is kept until the next wait, so a waiter that
// subscribes, checks its condition and then waits can never miss a raise. Always owned by a
// shared_ptr (make_shared), which a suspended wait holds on to.
//
// A raise resumes the waiter in place: its continuation is deferred onto its own executor,
// so a raise from a worker thread runs the waiter on that same thread as soon as the raising
// handler returns, with no timer and no other thread woken. A suspended wait belongs to its
// io_context all the same (destroyed with it) and supports per-operation cancellation like any
// Asio operation; only a wait with a deadline sets a timer, for that deadline.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  using Clock = async::Clock;

  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Thread-safe; may be called from any thread, also from outside the run time.
  void wake();
  // Consumes a kept raise, if any.
  bool take();

  // Waits until raised (consuming the raise) or until `deadline`; one waiter at a time. True
  // when raised, false on timeout. A cancelled wait throws like any cancelled Asio operation.
  Task<bool> wait(std::optional<Clock::time_point> deadline = std::nullopt);

  // How a suspended wait ended; a raise wins over the others when both came.
  enum class Outcome { Raised, TimedOut, Cancelled };
  // The suspended waiter's continuation (waker.cpp).
  struct Resume;

 private:
  friend class detail::WaitRegistry;
  struct CancelWait;  // a wait's handler in its coroutine's cancellation slot
  // Ends wait number `serial` if it is still suspended (its deadline or its cancellation).
  void finish(std::uint64_t serial, Outcome outcome);

  std::mutex mu_;
  bool raised_ = false;
  std::unique_ptr<Resume> resume_;  // the suspended wait; taken by whoever ends it
  std::uint64_t serial_ = 0;        // numbers the waits: a late deadline or cancel is ignored
  std::size_t registry_index_ = 0;  // under the registry's lock, while registered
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
