#pragma once

// Runs one coroutine to its end on a private io_context in the calling thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace tavrel::test {

template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  auto work = boost::asio::make_work_guard(io);
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) {
        failure = e;
        // No stop: run() returns once every holder of work (the HTTP thread's completions
        // included) has let go, so nothing touches the io_context after it is gone.
        work.reset();
      });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_task(io, std::move(task));
}

}  // namespace tavrel::test
