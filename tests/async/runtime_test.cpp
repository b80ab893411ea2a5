/*
 * Runs the coroutine runtime for real: work goes to the blocking pool and its value or failure
 * comes back, an exception that escapes a spawned task reaches the log, the runtime is torn down
 * under suspended coroutines, and executors are handed out worker by worker. Each test owns its
 * Runtime and drives it from the test thread. block_on runs a coroutine and returns its value,
 * while spawned ones report through a promise, an atomic counter or the captured log.
 */
#include "async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "run_task.hpp"
#include "wait_until.hpp"

namespace tavrel::async {
namespace {

using namespace std::chrono_literals;
using test::block_on;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime rt;
  auto [value, on_pool, back_on_io] = block_on(rt, [&]() -> Task<std::tuple<int, bool, bool>> {
    const std::thread::id caller = std::this_thread::get_id();
    bool ran_on_pool = false;
    auto r = co_await run_blocking(rt.blocking_pool(), [&] {
      // Asked inside the callable, because only there is the current thread the one that
      // run_blocking chose.
      ran_on_pool = rt.blocking_pool().get_executor().running_in_this_thread();
      return 41 + 1;
    });
    // The thread id is read again after the co_await, so equality shows the coroutine came back to
    // the thread it left. A failed call gives -1, which can't pass for 42.
    co_return std::tuple{r.ok() ? *r : -1, ran_on_pool, std::this_thread::get_id() == caller};
  });
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(on_pool);
  EXPECT_TRUE(back_on_io);
}

// A callable that already returns a Result isn't wrapped again, so its error arrives with the
// chain unchanged. A throw becomes an error with the prefix "blocking task failed: ".
TEST(RunBlocking, HandsResultsThroughAndTurnsAThrowIntoAnError) {
  Runtime rt;
  auto passed = block_on(rt, [&]() -> Task<Result<int>> {
    co_return co_await run_blocking(rt.blocking_pool(),
                                    []() -> Result<int> { return Fail("printer gone"); });
  });
  ASSERT_FALSE(passed.ok());
  EXPECT_EQ(passed.error().chain(), "printer gone");

  auto thrown = block_on(rt, [&]() -> Task<Result<std::string>> {
    co_return co_await run_blocking(rt.blocking_pool(),
                                    []() -> std::string { throw std::runtime_error("boom"); });
  });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message(), "blocking task failed: boom");

  auto status = block_on(rt, [&]() -> Task<Status> {
    // An int has no what() to quote, so the message uses fixed text. A callable that returns
    // nothing yields a Status.
    co_return co_await run_blocking(rt.blocking_pool(), [] { throw 7; });
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "blocking task failed: unknown exception");
  auto fine = block_on(
      rt, [&]() -> Task<Status> { co_return co_await run_blocking(rt.blocking_pool(), [] {}); });
  EXPECT_TRUE(fine.ok());
}

TEST(Runtime, ExceptionEscapingASpawnedTaskIsLogged) {
  // Declared outside the runtime's block so that it also records what is logged during teardown
  // and can be read afterwards.
  log::Capture capture;
  {
    Runtime rt;
    std::promise<void> started;
    rt.spawn([](std::promise<void>& s) -> Task<void> {
      s.set_value();
      // The co_return after this throw makes the lambda a coroutine. Without it the exception
      // would leave the call itself, before spawn had a task.
      throw std::runtime_error("lost socket");
      co_return;
    }(started));
    started.get_future().wait();
    // The promise is set before the throw, so the log line may still be on its way and has to be
    // polled for.
    EXPECT_TRUE(test::wait_until(
        [&] { return !capture.lines("ERROR", "tavrel_core::async").empty(); }, 10s));
  }
  auto lines = capture.lines("ERROR", "tavrel_core::async");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("lost socket"), std::string::npos) << lines[0];
}

TEST(Runtime, StopsWithCoroutinesStillWaiting) {
  auto rt = std::make_unique<Runtime>();
  rt->spawn([]() -> Task<void> { co_await sleep(1h); }());
  rt.reset();  // must not hang
}

TEST(Runtime, StopsWithCoroutinesHoldingAnotherWorkersObjects) {
  // Each worker's coroutine waits holding a timer of the other worker's context: whichever
  // context goes first, the other's coroutine still refers to it when it is destroyed.
  auto rt = std::make_unique<Runtime>(2, 1);
  const Executor first = rt->executor();
  const Executor second = rt->executor();
  std::atomic<int> waiting{0};
  auto hold = [&waiting](Executor other) -> Task<void> {
    boost::asio::steady_timer timer(other, 1h);
    // Counted once the timer exists, so a count of 2 means that both coroutines hold one on the
    // other's executor.
    ++waiting;
    co_await sleep(1h);
  };
  spawn_on(first, hold(second));
  spawn_on(second, hold(first));
  ASSERT_TRUE(test::wait_until([&] { return waiting == 2; }, 10s));
  rt.reset();
}

TEST(Runtime, SpawnsOnTheWorkersInTurnAndKeepsACoroutineOnItsOwn) {
  Runtime rt(2, 1);
  auto thread_of = [&](Executor where) {
    auto here = [&]() -> Task<std::pair<std::thread::id, std::thread::id>> {
      const std::thread::id before = std::this_thread::get_id();
      co_await sleep(1ms);  // resumed by its worker's timer
      co_return std::pair{before, std::this_thread::get_id()};
    };
    std::promise<std::pair<std::thread::id, std::thread::id>> seen;
    auto got = seen.get_future();
    spawn_on(where, [](auto make, auto& out) -> Task<void> {
      out.set_value(co_await make());
    }(here, seen));
    // Blocks until the coroutine has reported, so the first probe is over before the second
    // executor is asked for.
    return got.get();
  };
  auto [a_before, a_after] = thread_of(rt.executor());
  auto [b_before, b_after] = thread_of(rt.executor());
  EXPECT_EQ(a_before, a_after);
  EXPECT_EQ(b_before, b_after);
  EXPECT_NE(a_before, b_before);
}

}  // namespace
}  // namespace tavrel::async
