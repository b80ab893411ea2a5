#include "async/notify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "async/test_clock.hpp"
#include "run_task.hpp"
#include "wait_until.hpp"

namespace tavrel::async {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using Clock = async::Clock;

TEST(Notify, PermitStoredWithNobodyWaitingIsConsumedByNextWait) {
  Runtime rt;
  Notify n;
  n.notify();
  EXPECT_TRUE(n.ready());
  EXPECT_TRUE(block_on(rt, [&]() -> Task<bool> { co_return co_await n.wait_for(5s); }));
  EXPECT_FALSE(n.ready());
  EXPECT_FALSE(block_on(rt, [&]() -> Task<bool> { co_return co_await n.wait_for(20ms); }));
}

TEST(Notify, SeveralNotifiesLeaveOnePermit) {
  Notify n;
  n.notify();
  n.notify();
  n.notify();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());
  EXPECT_FALSE(n.ready());
}

// On the held clock: runs three waiters with the time limit `limit` on the run time's workers,
// calls `wake` from outside the run time once all three wait, then lets the limit pass, and
// counts the waits that ended with true.
template <class Wait, class Wake>
int waiters_woken(Runtime& rt, test_clock::PausedClock& clock, Clock::duration limit, Wait wait,
                  Wake wake) {
  const auto due = clock.now() + limit;
  std::atomic<int> woken = 0, finished = 0;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(
        rt.executor(),
        [&]() -> Task<void> {
          if (co_await wait()) ++woken;
          ++finished;
        },
        boost::asio::detached);
  }
  const auto waiting = [&] {
    auto d = clock.deadlines();
    return std::count(d.begin(), d.end(), due) == 3;
  };
  EXPECT_TRUE(test::wait_until(waiting, 10s)) << clock.describe_deadlines(due - limit);
  std::thread(wake).join();
  clock.advance_to(due);
  EXPECT_TRUE(test::wait_until([&] { return finished == 3; }, 10s));
  return woken;
}

TEST(Notify, NotifyHandsThePermitToExactlyOneOfSeveralWaiters) {
  test_clock::PausedClock clock;
  Runtime rt(3);
  Notify n;
  EXPECT_EQ(waiters_woken(
                rt, clock, 300ms, [&] { return n.wait_for(300ms); }, [&] { n.notify(); }),
            1);
  EXPECT_FALSE(n.ready());
}

TEST(NotifyAll, WakesEveryWaiterAndKeepsNothing) {
  test_clock::PausedClock clock;
  Runtime rt(3);
  NotifyAll n;
  n.notify_all();  // nobody waits: forgotten
  const auto t = n.ticket();
  EXPECT_EQ(waiters_woken(
                rt, clock, 2s, [&] { return n.wait_for(t, 2s); }, [&] { n.notify_all(); }),
            3);
  const auto later = n.ticket();
  EXPECT_EQ(waiters_woken(
                rt, clock, 2s, [&] { return n.wait_for(later, 2s); }, [] {}),
            0);
}

TEST(NotifyAll, TicketTakenBeforeTheCheckCatchesANotifyBeforeTheWait) {
  Runtime rt;
  NotifyAll n;
  auto t = n.ticket();
  n.notify_all();  // between the caller's check and its wait
  EXPECT_TRUE(block_on(rt, [&]() -> Task<bool> { co_return co_await n.wait_for(t, 5s); }));
  // A fresh ticket does not see that notify any more.
  EXPECT_FALSE(block_on(rt, [&]() -> Task<bool> { co_return co_await n.wait_for(20ms); }));
}

}  // namespace
}  // namespace tavrel::async
