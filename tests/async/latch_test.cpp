#include "async/latch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "async/notify.hpp"
#include "run_task.hpp"

namespace tavrel::async {
namespace {

using test::block_on;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    latch->set();
  });
  block_on(rt, [&] { return latch->wait(); });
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
  Runtime rt(2, 1);
  {
    auto latch = std::make_shared<Latch>();
    std::atomic<bool> unwound{false};
    std::thread setter([&] {
      std::this_thread::sleep_for(30ms);
      latch->set();
    });
    const auto start = Clock::now();
    auto r = block_on(rt, [&] { return until_set(latch, after(1h, 1, &unwound)); });
    setter.join();
    EXPECT_EQ(r, std::nullopt);
    EXPECT_TRUE(unwound);
    EXPECT_LT(Clock::now() - start, 5s);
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
