#pragma once

// A stretch of work that a cancellation of its caller must not cut in two.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "async/runtime.hpp"

namespace tavrel::async {

namespace detail {

// Spawns `run` on `executor` with the caller's cancellation not wired to it (an empty slot),
// and waits for it; its exception is passed on.
inline Task<void> spawn_shielded(Task<void> run) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
  auto spawned = asio::co_spawn(executor, std::move(run), token);
  co_await std::move(spawned);
}

template <class T>
Task<void> run_into(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

}  // namespace detail

// Runs `task` to its end as a coroutine of its own on the caller's executor, and gives its
// value (or passes on its exception). A cancellation of the caller (a halt of `until_set`) that
// comes while the task runs does not reach it: it is seen at the caller's next co_await after
// this one. One that came before this call makes this call throw, and the task never starts.
template <class T>
Task<T> shielded(Task<T> task) {
  std::optional<T> out;
  // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
  Task<void> run = detail::run_into(std::move(task), &out);
  co_await detail::spawn_shielded(std::move(run));
  co_return std::move(*out);
}

inline Task<void> shielded(Task<void> task) {
  return detail::spawn_shielded(std::move(task));
}

}  // namespace tavrel::async
