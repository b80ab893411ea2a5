#include "async/latch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "async/notify.hpp"
#include "async/test_clock.hpp"
#include "run_task.hpp"

namespace tavrel::async {
namespace {

using test::block_on;
using namespace std::chrono_literals;
using Clock = async::Clock;

Task<int> immediate(int v) {
  co_return v;
}

Task<int> after(Clock::duration d, int v, std::atomic<bool>* unwound) {
  struct Mark {
    std::atomic<bool>* flag;
    ~Mark() { *flag = true; }
  } mark{unwound};
  co_await sleep(d);
  co_return v;
}

TEST(Latch, ASetLatchReadiesEveryWaitAndStaysSet) {
  Runtime rt(2, 1);
  auto latch = std::make_shared<Latch>();
  EXPECT_FALSE(latch->ready());
  std::promise<void> waiting;
  std::thread setter([&] {
    ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
    latch->set();
  });
  block_on(rt, [&]() -> Task<void> {
    const Executor own = co_await boost::asio::this_coro::executor;
    test::once_suspended(own, [&] { waiting.set_value(); });
    co_await latch->wait();
  });
  setter.join();
  EXPECT_TRUE(latch->ready());
  block_on(rt, [&] { return latch->wait(); });  // a later wait ends at once
}

TEST(Latch, UntilSetGivesTheTaskValueWhenTheTaskWins) {
  Runtime rt(2, 1);
  auto latch = std::make_shared<Latch>();
  EXPECT_EQ(block_on(rt, [&] { return until_set(latch, immediate(7)); }), std::optional<int>(7));
  std::atomic<bool> unwound{false};
  EXPECT_EQ(block_on(rt, [&] { return until_set(latch, after(10ms, 8, &unwound)); }),
            std::optional<int>(8));
}

// A latch set while the task waits cancels that wait; the task unwinds before until_set
// returns. A latch set before the task starts, or a task that ends without ever waiting,
// must not bring the process down (Asio 1.81 terminates on a cancellation at those points).
TEST(Latch, UntilSetCancelsTheTaskOnceTheLatchIsSet) {
  test_clock::PausedClock clock;
  const auto t0 = clock.now();
  Runtime rt(2, 1);
  {
    // Set while the task sleeps; on the held clock its hour never passes by itself.
    auto latch = std::make_shared<Latch>();
    std::atomic<bool> unwound{false};
    std::thread setter([&] {
      EXPECT_TRUE(clock.wait_for_deadline(t0 + 1h)) << clock.describe_deadlines(t0);
      latch->set();
    });
    auto r = block_on(rt, [&] { return until_set(latch, after(1h, 1, &unwound)); });
    setter.join();
    EXPECT_EQ(r, std::nullopt);
    EXPECT_TRUE(unwound);
  }
  for (int i = 0; i < 50; ++i) {
    auto latch = std::make_shared<Latch>();
    latch->set();
    EXPECT_EQ(block_on(rt, [&] { return until_set(latch, immediate(i)); }), std::optional<int>(i));
    std::atomic<bool> unwound{false};
    EXPECT_EQ(block_on(rt, [&] { return until_set(latch, after(1h, 1, &unwound)); }), std::nullopt);
  }
}

Task<void> throws_after_wait() {
  co_await sleep(1ms);
  throw std::runtime_error("boom");
}

TEST(Latch, UntilSetPassesOnAnExceptionOfTheTask) {
  Runtime rt(2, 1);
  auto latch = std::make_shared<Latch>();
  EXPECT_THROW(block_on(rt, [&] { return until_set(latch, throws_after_wait()); }),
               std::runtime_error);
}

}  // namespace
}  // namespace tavrel::async
