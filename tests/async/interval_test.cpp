#include "async/interval.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "run_task.hpp"

namespace tavrel::async {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using Clock = std::chrono::steady_clock;

TEST(Interval, NextDeadline) {
  const auto t0 = Clock::time_point{} + 1000s;
  struct Case {
    MissedTicks mode;
    Clock::duration taken_after_due;
    Clock::duration next_after_due;
  } cases[] = {
      {MissedTicks::Burst, 0s, 10s},   // on time
      {MissedTicks::Burst, 35s, 10s},  // late: stays on the grid
      {MissedTicks::Delay, 0s, 10s},   // on time: no shift
      {MissedTicks::Delay, 35s, 45s},  // late: one period after it was taken
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Interval::next_deadline(t0, t0 + c.taken_after_due, 10s, c.mode),
              t0 + c.next_after_due)
        << static_cast<int>(c.mode) << " taken " << c.taken_after_due.count();
  }
}

TEST(Interval, BurstDeliversMissedTicksBackToBackOnItsGrid) {
  Runtime rt;
  Interval iv(rt.executor(), 20ms, MissedTicks::Burst);
  const auto start = iv.deadline();
  EXPECT_TRUE(iv.try_tick());  // the first tick is due at once
  std::this_thread::sleep_for(110ms);
  const auto woke = Clock::now();
  int ticks = 0;
  while (iv.try_tick()) ++ticks;
  const auto drained = Clock::now();
  EXPECT_GE(ticks, 5);
  EXPECT_EQ((iv.deadline() - start) % 20ms, Clock::duration::zero());
  // The first grid point after the last tick taken: none missed, none skipped.
  EXPECT_GT(iv.deadline(), woke);
  EXPECT_LE(iv.deadline(), drained + 20ms);
}

TEST(Interval, DelayDeliversOneLateTickThenWaitsAFullPeriod) {
  Runtime rt;
  Interval iv(rt.executor(), 20ms, MissedTicks::Delay);
  EXPECT_TRUE(iv.try_tick());
  std::this_thread::sleep_for(110ms);
  const auto before = Clock::now();
  EXPECT_TRUE(iv.ready());
  EXPECT_TRUE(iv.try_tick());
  const auto taken = Clock::now();
  // One period after the late tick was taken, not on the old grid (where several were due).
  EXPECT_GE(iv.deadline(), before + 20ms);
  EXPECT_LE(iv.deadline(), taken + 20ms);
}

TEST(Interval, TickWaitsForTheNextDeadlineAndResetMovesIt) {
  Runtime rt;
  Interval iv(rt.executor(), 40ms, MissedTicks::Burst);
  const auto start = Clock::now();
  auto elapsed = block_on(rt, [&]() -> Task<Clock::duration> {
    co_await iv.tick();  // at once
    co_await iv.tick();  // one period later
    co_return Clock::now() - start;
  });
  EXPECT_GE(elapsed, 40ms);
  EXPECT_LT(elapsed, 2s);

  const auto before_reset = Clock::now();
  iv.reset();
  const auto after_reset = Clock::now();
  EXPECT_GE(iv.deadline(), before_reset + 40ms);
  EXPECT_LE(iv.deadline(), after_reset + 40ms);

  // A due tick is no longer due after a reset (an hour's period: nothing comes due meanwhile).
  Interval hourly(rt.executor(), 1h, MissedTicks::Burst);
  EXPECT_TRUE(hourly.ready());
  hourly.reset();
  EXPECT_FALSE(hourly.ready());
}

}  // namespace
}  // namespace tavrel::async
