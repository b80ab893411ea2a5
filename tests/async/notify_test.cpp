#include "async/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "run_task.hpp"

namespace tavrel::async {
namespace {

using namespace std::chrono_literals;
using test::block_on;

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

// Runs three waiters on the run time's workers, calls `wake` once 30 ms later from outside the
// run time, and counts the waits that ended with true once all three have ended.
template <class Wait, class Wake>
int waiters_woken(Runtime& rt, Wait wait, Wake wake) {
  std::atomic<int> woken = 0;
  block_on(rt, [&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::atomic<int> finished = 0;
    for (int i = 0; i < 3; ++i) {
      boost::asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            if (co_await wait()) ++woken;
            ++finished;
          },
          boost::asio::detached);
    }
    co_await sleep(30ms);
    std::thread(wake).join();
    while (finished < 3) co_await sleep(5ms);
  });
  return woken;
}

TEST(Notify, NotifyHandsThePermitToExactlyOneOfSeveralWaiters) {
  Runtime rt(3);
  Notify n;
  // A waiter that comes late takes the stored permit instead: one still wakes, whatever the
  // machine's speed.
  EXPECT_EQ(waiters_woken(
                rt, [&] { return n.wait_for(300ms); }, [&] { n.notify(); }),
            1);
  EXPECT_FALSE(n.ready());
}

TEST(NotifyAll, WakesEveryWaiterAndKeepsNothing) {
  Runtime rt(3);
  NotifyAll n;
  n.notify_all();  // nobody waits: forgotten
  EXPECT_FALSE(block_on(rt, [&]() -> Task<bool> { co_return co_await n.wait_for(20ms); }));

  // The ticket is taken before the waiters start, so one that a busy machine starts only after
  // the notify still counts it, as every caller of a ticket would.
  const auto t = n.ticket();
  EXPECT_EQ(waiters_woken(
                rt, [&] { return n.wait_for(t, 2s); }, [&] { n.notify_all(); }),
            3);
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
