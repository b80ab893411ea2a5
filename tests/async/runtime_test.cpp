#include "async/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "run_task.hpp"

namespace tavrel::async {
namespace {

using namespace std::chrono_literals;
using test::block_on;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime rt;
  auto [value, on_pool, back_on_io] = block_on(rt, [&]() -> Task<std::tuple<int, bool, bool>> {
    bool on_pool = false;
    auto r = co_await run_blocking(rt.blocking_pool(), [&] {
      on_pool = rt.blocking_pool().get_executor().running_in_this_thread();
      return 41 + 1;
    });
    co_return std::tuple{r.ok() ? *r : -1, on_pool,
                         rt.io().get_executor().running_in_this_thread()};
  });
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(on_pool);
  EXPECT_TRUE(back_on_io);
}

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
    co_return co_await run_blocking(rt.blocking_pool(), [] { throw 7; });
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "blocking task failed: unknown exception");
  auto fine = block_on(
      rt, [&]() -> Task<Status> { co_return co_await run_blocking(rt.blocking_pool(), [] {}); });
  EXPECT_TRUE(fine.ok());
}

TEST(Runtime, ExceptionEscapingASpawnedTaskIsLogged) {
  log::Capture capture;
  {
    Runtime rt;
    std::promise<void> started;
    rt.spawn([](std::promise<void>& s) -> Task<void> {
      s.set_value();
      throw std::runtime_error("lost socket");
      co_return;
    }(started));
    started.get_future().wait();
    for (int i = 0; i < 200 && capture.lines("ERROR", "tavrel_core::async").empty(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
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

}  // namespace
}  // namespace tavrel::async
