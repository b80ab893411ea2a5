/*
 * Checks a single-value channel in which each receiver tracks whether it has seen the latest send.
 * Receivers are tested directly through has_changed() and the borrow calls, and as coroutines that
 * wait in changed() on a Runtime. changed() gives true for an unseen send and false once the
 * sender is gone with nothing left to see, which is what ends a receive loop.
 */
#include "async/watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "run_task.hpp"

namespace tavrel::async {
namespace {

using namespace std::chrono_literals;
using test::block_on;

TEST(Watch, FirstReceiverSeesSendsMadeBeforeItsFirstWait) {
  Runtime rt;
  auto [tx, rx] = watch(0);
  // The value given to watch() counts as seen; only a later send is a change.
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  EXPECT_TRUE(rx.ready());
  EXPECT_TRUE(block_on(rt, [&]() -> Task<bool> { co_return co_await rx.changed(); }));
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, EqualValueIsStillAChangeAndSubscribersStartSeen) {
  auto [tx, rx] = watch(5);
  auto late = tx.subscribe();
  tx.send(5);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(late.has_changed());
  // Subscribed after the second 5 was sent, so it starts with that value seen, while late
  // subscribed before the send and has a change waiting.
  auto later = tx.subscribe();
  EXPECT_FALSE(later.has_changed());
  EXPECT_EQ(later.borrow(), 5);
  tx.send_modify([](int& v) { v += 1; });
  EXPECT_TRUE(later.has_changed());
  EXPECT_EQ(later.borrow_and_mark(), 6);
  EXPECT_FALSE(later.has_changed());
  auto copy = later;  // a copy has seen what the original has seen
  EXPECT_FALSE(copy.has_changed());
}

TEST(Watch, MaySkipValuesButNeverMissesTheLast) {
  Runtime rt(3);
  constexpr int kLast = 2000;
  auto [tx, rx] = watch(0);
  // Moving tx in matters: a sender left in the test body would outlive the loop below, and
  // changed() would wait for ever after 2000.
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 1; i <= kLast; ++i) tx.send(i);
  });  // the sender is dropped when the thread ends
  auto seen = block_on(rt, [&]() -> Task<std::vector<int>> {
    std::vector<int> v;
    while (co_await rx.changed()) v.push_back(rx.borrow());
    co_return v;
  });
  producer.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kLast);
  // Skipped values are fine, as in 1, 7, 2000; going backwards is not.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(Watch, LearnsWhenTheSenderIsGoneAfterTheLastUnseenChange) {
  Runtime rt;
  auto [tx, rx] = watch(std::string("a"));
  {
    // The sender dies at the end of this block, with "b" still unseen.
    auto gone = std::move(tx);
    gone.send("b");
  }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(block_on(rt, [&]() -> Task<bool> { co_return co_await rx.changed(); }));
  EXPECT_EQ(rx.borrow(), "b");
  // The call above used up "b" and no sender is left to bring more, so this one ends at once with
  // false.
  EXPECT_FALSE(block_on(rt, [&]() -> Task<bool> { co_return co_await rx.changed(); }));
  EXPECT_TRUE(rx.ready());  // a changed() would not wait
}

TEST(Watch, WaitingReceiverWakesWhenTheSenderGoes) {
  Runtime rt;
  auto [tx, rx] = watch(0);
  auto holder = std::make_unique<WatchSender<int>>(std::move(tx));
  std::promise<void> waiting;
  std::thread dropper([&] {
    ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
    holder.reset();
  });
  EXPECT_FALSE(block_on(rt, [&]() -> Task<bool> {
    const Executor own = co_await boost::asio::this_coro::executor;
    // Signals only when the coroutine is suspended, so the sender is dropped under a receiver that
    // is really waiting.
    test::once_suspended(own, [&] { waiting.set_value(); });
    co_return co_await rx.changed();
  }));
  dropper.join();
}

}  // namespace
}  // namespace tavrel::async
