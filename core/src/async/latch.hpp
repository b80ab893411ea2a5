#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "async/runtime.hpp"
#include "async/waker.hpp"

namespace tavrel::async {

// A one-shot event: once set it stays set, and every wait, present or later, ends at once.
// Thread-safe. Usable as a `select` source: ready once set.
class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void set();
  bool is_set() const;
  bool ready() const { return is_set(); }
  // Ends when the latch is set. Cancel-safe.
  Task<void> wait() const;

  void add_waker(std::shared_ptr<Waker> w) const;
  void remove_waker(const std::shared_ptr<Waker>& w) const;

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  mutable WakerList wakers_;
};

namespace detail {

// One race of a task against a latch. The task and the watcher run on one strand of their
// own, and the flags are only touched there.
struct LatchRace {
  explicit LatchRace(std::shared_ptr<const Latch> l) : latch(std::move(l)) {}
  std::shared_ptr<const Latch> latch;
  boost::asio::cancellation_signal cancel;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  bool started = false;
  bool finished = false;
  bool halted = false;
};

// Cancels the task once the latch is set, and only while the task is suspended in a wait:
// Asio 1.81 ends the process when a cancellation reaches a spawned coroutine that has not
// started yet, or that ended without ever waiting. Ends with the task.
Task<void> watch_latch(std::shared_ptr<LatchRace> race);

struct Unit {};

template <class T, class V>
Task<void> run_in_race(std::shared_ptr<LatchRace> race, Task<T> task, std::optional<V>* value,
                       std::exception_ptr* error) {
  race->started = true;
  race->waker->wake();
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value->emplace();
    } else {
      value->emplace(co_await std::move(task));
    }
  } catch (...) {
    *error = std::current_exception();
  }
  race->finished = true;
  race->waker->wake();
}

// Runs `task` on a new strand with the watcher beside it; its value, or none when halted.
template <class T, class V>
Task<std::optional<V>> race_latch(std::shared_ptr<const Latch> latch, Task<T> task) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = std::make_shared<LatchRace>(std::move(latch));
  std::optional<V> value;
  std::exception_ptr error;
  asio::co_spawn(strand, watch_latch(race), asio::detached);
  // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
  Task<void> run = run_in_race<T, V>(race, std::move(task), &value, &error);
  auto token = asio::bind_cancellation_slot(race->cancel.slot(), asio::use_awaitable);
  auto spawned = asio::co_spawn(strand, std::move(run), token);
  co_await std::move(spawned);
  if (race->halted) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return value;
}

}  // namespace detail

// Runs `task` until it ends or `latch` is set, whichever comes first. When the latch is set
// first, the task is cancelled: the wait it is in (a request, a timer, a notification) ends by
// terminal cancellation and every later co_await in it throws, so it unwinds; this returns
// once it has, with none. Blocking work already handed to the blocking pool cannot be
// cancelled and is waited for, and plain code between two waits always runs to the next
// wait. An exception escaping the task is passed on. A cancellation of the caller is not
// passed on to the task: the latch is the task's one way to be cut short.
template <class T>
Task<std::optional<T>> until_set(std::shared_ptr<const Latch> latch, Task<T> task) {
  return detail::race_latch<T, T>(std::move(latch), std::move(task));
}

// The same for a task without a value: true when it ran to its end.
inline Task<bool> until_set(std::shared_ptr<const Latch> latch, Task<void> task) {
  auto ended = co_await detail::race_latch<void, detail::Unit>(std::move(latch), std::move(task));
  co_return ended.has_value();
}

}  // namespace tavrel::async
