#include "async/interval.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "async/test_clock.hpp"
#include "run_task.hpp"

namespace tavrel::async {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using SteadyClock = std::chrono::steady_clock;

TEST(Interval, NextDeadline) {
  const auto t0 = SteadyClock::time_point{} + 1000s;
  struct Case {
    MissedTicks mode;
    SteadyClock::duration taken_after_due;
    SteadyClock::duration next_after_due;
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

// On the held clock: five and a half periods later, the five ticks missed are taken back to
// back and the next one is due on the grid, at six periods.
TEST(Interval, BurstDeliversMissedTicksBackToBackOnItsGrid) {
  test_clock::PausedClock clock;
  Runtime rt;
  Interval iv(rt.executor(), 20ms, MissedTicks::Burst);
  const auto start = iv.deadline();
  EXPECT_EQ(start, clock.now());
  EXPECT_TRUE(iv.try_tick());  // the first tick is due at once
  clock.advance(110ms);
  int ticks = 0;
  while (iv.try_tick()) ++ticks;
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(iv.deadline(), start + 120ms);
}

// A late tick is taken once; the next is due a full period after it was taken, not on the old
// grid where several were due.
TEST(Interval, DelayDeliversOneLateTickThenWaitsAFullPeriod) {
  test_clock::PausedClock clock;
  Runtime rt;
  Interval iv(rt.executor(), 20ms, MissedTicks::Delay);
  EXPECT_TRUE(iv.try_tick());
  clock.advance(110ms);
  EXPECT_TRUE(iv.ready());
  EXPECT_TRUE(iv.try_tick());
  EXPECT_FALSE(iv.ready());
  EXPECT_EQ(iv.deadline(), clock.now() + 20ms);
}

TEST(Interval, TickWaitsForTheNextDeadlineAndResetMovesIt) {
  test_clock::PausedClock clock;
  const auto t0 = clock.now();
  Runtime rt;
  Interval iv(rt.executor(), 40ms, MissedTicks::Burst);
  std::thread mover([&] {
    EXPECT_TRUE(clock.wait_for_deadline(t0 + 40ms)) << clock.describe_deadlines(t0);
    clock.advance_to(t0 + 40ms);
  });
  auto ticked_at = block_on(rt, [&]() -> Task<Clock::time_point> {
    co_await iv.tick();  // at once
    co_await iv.tick();  // one period later
    co_return async::Clock::now();
  });
  mover.join();
  EXPECT_EQ(ticked_at, t0 + 40ms);

  clock.advance(5ms);
  iv.reset();
  EXPECT_EQ(iv.deadline(), t0 + 85ms);
  EXPECT_FALSE(iv.ready());
  clock.advance_to(t0 + 85ms);
  EXPECT_TRUE(iv.ready());

  // A due tick is no longer due after a reset.
  Interval hourly(rt.executor(), 1h, MissedTicks::Burst);
  EXPECT_TRUE(hourly.ready());
  hourly.reset();
  EXPECT_FALSE(hourly.ready());
}

}  // namespace
}  // namespace tavrel::async
