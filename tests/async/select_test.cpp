#include "async/select.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "async/channel.hpp"
#include "async/interval.hpp"
#include "async/notify.hpp"
#include "async/test_clock.hpp"
#include "async/watch.hpp"
#include "run_task.hpp"

namespace tavrel::async {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using SteadyClock = std::chrono::steady_clock;

TEST(Select, FirstReadyFromTheStartRoundRobin) {
  const std::array<bool, 4> ready{true, false, true, false};
  EXPECT_EQ(detail::first_ready(ready, 0), 0u);
  EXPECT_EQ(detail::first_ready(ready, 1), 2u);
  EXPECT_EQ(detail::first_ready(ready, 3), 0u);  // wraps past the end
  EXPECT_EQ(detail::first_ready(std::array<bool, 2>{false, false}, 1), std::nullopt);
}

TEST(Select, LeavesUntakenSourcesReady) {
  Runtime rt;
  auto [tx, rx] = channel<int>(4);
  Notify n;
  Interval iv(rt.executor(), 1h, MissedTicks::Burst);  // its first tick is due
  auto [wtx, wrx] = watch(0);
  EXPECT_EQ(tx.try_send(1), TrySend::Ok);
  n.notify();
  wtx.send(1);

  std::set<std::size_t> taken;
  for (std::uint64_t r = 0; taken.size() < 4; ++r) {
    auto i =
        block_on(rt, [&]() -> Task<std::size_t> { co_return co_await select(r, rx, n, iv, wrx); });
    ASSERT_FALSE(taken.count(i)) << "source " << i << " picked again after it was taken";
    // Before taking: everything not yet taken is still ready.
    EXPECT_EQ(rx.ready(), !taken.count(0));
    EXPECT_EQ(n.ready(), !taken.count(1));
    EXPECT_EQ(iv.ready(), !taken.count(2));
    EXPECT_EQ(wrx.ready(), !taken.count(3));
    switch (i) {
      case 0:
        EXPECT_EQ(rx.try_recv(), 1);
        break;
      case 1:
        EXPECT_TRUE(n.try_take());
        break;
      case 2:
        EXPECT_TRUE(iv.try_tick());
        break;
      case 3:
        EXPECT_EQ(wrx.borrow_and_mark(), 1);
        break;
    }
    taken.insert(i);
  }
}

TEST(Select, SleepsUntilASourceIsRaisedOrATimerFallsDue) {
  test_clock::PausedClock clock;
  const auto t0 = clock.now();
  Runtime rt;
  auto [tx, rx] = channel<int>(4);
  Notify n;
  Interval iv(rt.executor(), 400ms, MissedTicks::Delay);
  ASSERT_TRUE(iv.try_tick());

  // A send from another thread wakes the select, once it sleeps until the interval's tick.
  std::thread sender([&, tx = tx]() mutable {
    EXPECT_TRUE(clock.wait_for_deadline(t0 + 400ms)) << clock.describe_deadlines(t0);
    EXPECT_EQ(tx.try_send(9), TrySend::Ok);
  });
  EXPECT_EQ(block_on(rt, [&]() -> Task<std::size_t> { co_return co_await select(1, n, rx, iv); }),
            1u);
  sender.join();
  EXPECT_EQ(rx.try_recv(), 9);

  // Nothing raised: the interval's deadline ends the sleep, at that instant.
  std::thread mover([&] {
    EXPECT_TRUE(clock.wait_for_deadline(t0 + 400ms)) << clock.describe_deadlines(t0);
    clock.advance_to(t0 + 400ms);
  });
  EXPECT_EQ(block_on(rt, [&]() -> Task<std::size_t> { co_return co_await select(0, n, rx, iv); }),
            2u);
  mover.join();
  EXPECT_TRUE(iv.try_tick());

  // A source left out is never picked, even when it is due.
  Interval due(rt.executor(), 1h, MissedTicks::Burst);  // its first tick is due
  n.notify();
  EXPECT_EQ(block_on(rt,
                     [&]() -> Task<std::size_t> {
                       co_return co_await select(1, rx, when(false, due), n);
                     }),
            2u);
}

enum class Which { Channel, Notify, Tick };

// A named timed source keeps its deadline (else a wait on it alone would sleep for ever), and a
// named untimed one gains none.
static_assert(TimedSource<Named<Which::Tick, Interval>>);
static_assert(!TimedSource<Named<Which::Notify, Notify>>);

TEST(Select, NamedGivesTheReadySourcesNameInAnyOrder) {
  // Held still, so that the interval is not due again while the rounds run, however slowly.
  test_clock::PausedClock clock;
  Runtime rt;
  auto [tx, rx] = channel<int>(4);
  Notify n;
  Interval iv(rt.executor(), 50ms, MissedTicks::Delay);
  ASSERT_TRUE(iv.try_tick());
  EXPECT_EQ(tx.try_send(1), TrySend::Ok);
  for (std::uint64_t r = 0; r < 3; ++r) {
    EXPECT_EQ(block_on(rt,
                       [&]() -> Task<Which> {
                         co_return co_await select_named(r, named<Which::Channel>(rx),
                                                         named<Which::Notify>(n),
                                                         named<Which::Tick>(iv));
                       }),
              Which::Channel);
    EXPECT_EQ(block_on(rt,
                       [&]() -> Task<Which> {
                         co_return co_await select_named(r, named<Which::Tick>(iv),
                                                         named<Which::Notify>(n),
                                                         named<Which::Channel>(rx));
                       }),
              Which::Channel);
  }
  EXPECT_EQ(rx.try_recv(), 1);
  // Nothing raised: the named interval's deadline ends the sleep.
  const auto due = iv.deadline();
  std::thread mover([&] {
    EXPECT_TRUE(clock.wait_for_deadline(due)) << clock.describe_deadlines(due);
    clock.advance_to(due);
  });
  EXPECT_EQ(block_on(rt,
                     [&]() -> Task<Which> {
                       co_return co_await select_named(0, named<Which::Notify>(n),
                                                       named<Which::Tick>(iv));
                     }),
            Which::Tick);
  mover.join();
}

TEST(Select, StarvesNoSourceUnderAFloodOfOne) {
  Runtime rt(3);
  auto [tx, rx] = channel<int>(64);
  Notify n;
  Interval iv(rt.executor(), 5ms, MissedTicks::Burst);
  std::atomic<bool> stop = false, full = false;
  std::thread flood([&, tx = tx]() mutable {
    while (!stop) {
      if (tx.try_send(1) == TrySend::Full) full = true;
    }
  });
  while (!full) std::this_thread::yield();
  n.notify();
  auto counts = block_on(rt, [&]() -> Task<std::array<int, 3>> {
    std::mt19937_64 random(42);
    std::array<int, 3> c{};
    const auto until = SteadyClock::now() + 30s;  // only a hang
    while ((c[1] < 3 || c[2] < 3) && SteadyClock::now() < until) {
      auto i = co_await select(random(), rx, n, iv);
      ++c[i];
      if (i == 0) {
        EXPECT_TRUE(rx.try_recv());
      }
      if (i == 1) {
        EXPECT_TRUE(n.try_take());
        n.notify();  // raised again, as the engine's signals are
      }
      if (i == 2) {
        EXPECT_TRUE(iv.try_tick());
      }
    }
    co_return c;
  });
  stop = true;
  flood.join();
  EXPECT_GT(counts[0], 0);
  EXPECT_GE(counts[1], 3);
  EXPECT_GE(counts[2], 3);
}

}  // namespace
}  // namespace tavrel::async
