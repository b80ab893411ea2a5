#pragma once

// Runs one coroutine to its end and hands back its result, the way every test does: on an
// io_context run by this thread, or on a run time's workers while this thread waits. The wait
// is bounded; a coroutine that has not ended by then fails the test and ends the program, since
// it still refers to the caller's frame. An exception the coroutine throws is thrown again here.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/runtime.hpp"

namespace tavrel::test {

inline constexpr std::chrono::seconds kTaskTimeout{60};

namespace run_task_detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

template <class T>
async::Task<void> store(async::Task<T> task, std::shared_ptr<std::optional<Stored<T>>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out->emplace(true);
  } else {
    out->emplace(co_await std::move(task));
  }
}

[[noreturn]] inline void timed_out(std::chrono::steady_clock::duration timeout) {
  ADD_FAILURE() << "the coroutine did not finish within "
                << std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count() << " ms";
  std::terminate();
}

template <class T>
T take(std::optional<Stored<T>>& out) {
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace run_task_detail

// On `io`, run by this thread until the coroutine and every holder of work on `io` (an HTTP
// thread's completions included) are done, so that nothing touches `io` after it is gone.
template <class T>
T run_task(boost::asio::io_context& io, async::Task<T> task,
           std::chrono::steady_clock::duration timeout = kTaskTimeout) {
  auto out = std::make_shared<std::optional<run_task_detail::Stored<T>>>();
  std::exception_ptr failure;
  bool ended = false;
  auto work = boost::asio::make_work_guard(io);
  boost::asio::co_spawn(io, run_task_detail::store(std::move(task), out),
                        [&](std::exception_ptr e) {
                          failure = e;
                          ended = true;
                          work.reset();
                        });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
    io.run_until(deadline);
  }
  if (!ended || !io.stopped()) run_task_detail::timed_out(timeout);
  if (failure) std::rethrow_exception(failure);
  return run_task_detail::take<T>(*out);
}

// On a fresh io_context of its own.
template <class T>
T run_task(async::Task<T> task, std::chrono::steady_clock::duration timeout = kTaskTimeout) {
  boost::asio::io_context io;
  return run_task(io, std::move(task), timeout);
}

// On the run time's workers; this thread waits.
template <class T>
T run_task(async::Runtime& rt, async::Task<T> task,
           std::chrono::steady_clock::duration timeout = kTaskTimeout) {
  auto out = std::make_shared<std::optional<run_task_detail::Stored<T>>>();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  boost::asio::co_spawn(rt.executor(), run_task_detail::store(std::move(task), out),
                        [done](std::exception_ptr e) {
                          if (e) {
                            done->set_exception(e);
                          } else {
                            done->set_value();
                          }
                        });
  if (finished.wait_for(timeout) != std::future_status::ready) {
    run_task_detail::timed_out(timeout);
  }
  finished.get();
  return run_task_detail::take<T>(*out);
}

// The coroutine `make()` makes, with `make` (a lambda and what it captures) kept alive until it
// has ended.
template <class F>
auto block_on(async::Runtime& rt, F make,
              std::chrono::steady_clock::duration timeout = kTaskTimeout) {
  using Made = std::invoke_result_t<F&>;
  auto kept = [](F maker) -> Made { co_return co_await maker(); };
  return run_task(rt, kept(std::move(make)), timeout);
}

// Runs `f` on `own`, the calling coroutine's own worker, once the coroutine has suspended in
// the wait it starts next: a worker runs one handler at a time, so what is posted now waits for
// that. How a test learns that a coroutine waits, so as to act on it from outside then.
inline void once_suspended(const async::Executor& own, std::function<void()> f) {
  boost::asio::post(own, std::move(f));
}

}  // namespace tavrel::test
