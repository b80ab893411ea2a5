#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <type_traits>

#include "async/runtime.hpp"

namespace tavrel::test {

using namespace std::chrono_literals;

// Runs the coroutine made by `make()` on the run time and waits for its result on this
// thread (bounded, so that a lost wake-up fails the test instead of hanging it).
template <class F>
auto block_on(async::Runtime& rt, F make) {
  using T = typename std::invoke_result_t<F&>::value_type;
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  auto out = std::make_shared<std::optional<Stored>>();
  std::promise<void> done;
  auto finished = done.get_future();
  boost::asio::co_spawn(
      rt.executor(),
      [make = std::move(make), out]() mutable -> async::Task<void> {
        if constexpr (std::is_void_v<T>) {
          co_await make();
          out->emplace(true);
        } else {
          out->emplace(co_await make());
        }
      },
      [&done](std::exception_ptr e) {
        if (e) {
          done.set_exception(e);
        } else {
          done.set_value();
        }
      });
  if (finished.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within 10 s";
    std::terminate();  // the coroutine still refers to this frame
  }
  finished.get();
  if constexpr (!std::is_void_v<T>) return std::move(**out);
}

}  // namespace tavrel::test
