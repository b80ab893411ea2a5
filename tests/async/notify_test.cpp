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

TEST(Notify, NotifyHandsThePermitToExactlyOneOfSeveralWaiters) {
  Runtime rt(3);
  Notify n;
  std::atomic<int> woken = 0;
  block_on(rt, [&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::atomic<int> finished = 0;
    for (int i = 0; i < 3; ++i) {
      boost::asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            if (co_await n.wait_for(300ms)) ++woken;
            ++finished;
          },
          boost::asio::detached);
    }
    co_await sleep(30ms);
    std::thread([&] { n.notify(); }).join();  // from outside the run time
    while (finished < 3) co_await sleep(5ms);
  });
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(n.ready());
}

TEST(NotifyAll, WakesEveryWaiterAndKeepsNothing) {
  Runtime rt(3);
  NotifyAll n;
  n.notify_all();  // nobody waits: forgotten
  EXPECT_FALSE(block_on(rt, [&]() -> Task<bool> { co_return co_await n.wait_for(20ms); }));

  std::atomic<int> woken = 0;
  block_on(rt, [&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::atomic<int> finished = 0;
    for (int i = 0; i < 3; ++i) {
      boost::asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            if (co_await n.wait_for(2s)) ++woken;
            ++finished;
          },
          boost::asio::detached);
    }
    co_await sleep(30ms);
    n.notify_all();
    while (finished < 3) co_await sleep(5ms);
  });
  EXPECT_EQ(woken, 3);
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
