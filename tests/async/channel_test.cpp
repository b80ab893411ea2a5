/*
 * Checks a bounded channel through both of its faces: try_send and try_recv, called straight from
 * the test thread, and send and recv, awaited in coroutines that block_on runs on a Runtime.
 * Capacities are small, so the full state is reached after a few sends. The end of the stream
 * shows as an empty optional, and it comes only after the queued values, whether the channel was
 * closed or its senders were dropped.
 */
#include "async/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "run_task.hpp"

namespace tavrel::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::block_on;

TEST(Channel, DeliversWhatWasQueuedBeforeCloseThenEnds) {
  Runtime rt;
  for (bool close_by_sender : {true, false}) {
    SCOPED_TRACE(close_by_sender ? "sender closes" : "receiver closes");
    auto [tx, rx] = channel<std::string>(4);
    EXPECT_EQ(tx.try_send("a"), TrySend::Ok);
    EXPECT_EQ(tx.try_send("b"), TrySend::Ok);
    close_by_sender ? tx.close() : rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send("c"), TrySend::Closed);
    EXPECT_TRUE(rx.ready());
    auto got = block_on(rt, [&]() -> Task<std::vector<std::string>> {
      std::vector<std::string> v;
      while (auto s = co_await rx.recv()) v.push_back(*s);
      co_return v;
    });
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(rx.is_finished());
    EXPECT_TRUE(rx.ready());  // a recv would not wait
  }
}

TEST(Channel, TrySendTellsFullFromClosed) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Ok);
  EXPECT_EQ(tx.try_send(2), TrySend::Ok);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  // The refused 3 left nothing in the queue: taking 1 frees one of the two places, this retry
  // fills it, and the receives below yield 2, then a single 3.
  EXPECT_EQ(tx.try_send(3), TrySend::Ok);
  tx.close();
  EXPECT_EQ(tx.try_send(4), TrySend::Closed);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, DroppedReceiverFailsSendsIncludingOneWaitingForRoom) {
  Runtime rt;
  auto [tx, rx] = channel<int>(1);
  // Held by pointer so that the dropper thread can destroy the receiver at a chosen moment, while
  // this scope still runs.
  auto holder = std::make_unique<Receiver<int>>(std::move(rx));
  EXPECT_EQ(tx.try_send(1), TrySend::Ok);
  // The channel is full: the send waits until the receiver goes away.
  std::promise<void> waiting;
  std::thread dropper([&] {
    ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
    holder.reset();
  });
  auto sent = block_on(rt, [&]() -> Task<bool> {
    const Executor own = co_await boost::asio::this_coro::executor;
    test::once_suspended(own, [&] { waiting.set_value(); });
    co_return co_await tx.send(2);
  });
  dropper.join();
  EXPECT_FALSE(sent);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3), TrySend::Closed);
  EXPECT_FALSE(block_on(rt, [&]() -> Task<bool> { co_return co_await tx.send(4); }));
}

TEST(Channel, EndsForTheReceiverWhenEverySenderIsDropped) {
  Runtime rt;
  auto [tx, rx] = channel<int>(4);
  {
    auto tx2 = tx;
    EXPECT_EQ(tx2.try_send(7), TrySend::Ok);
    // The moved-to sender dies with this block, as does tx2; a plain tx would live until the test
    // ends and keep the channel open.
    auto gone = std::move(tx);
  }
  EXPECT_EQ(block_on(rt, [&]() -> Task<std::optional<int>> { co_return co_await rx.recv(); }), 7);
  EXPECT_EQ(block_on(rt, [&]() -> Task<std::optional<int>> { co_return co_await rx.recv(); }),
            std::nullopt);
}

TEST(Channel, SendersWaitingForRoomDeliverEverythingInOrderPerSender) {
  Runtime rt(3);
  constexpr int kSenders = 4, kEach = 500;
  auto [tx, rx] = channel<std::pair<int, int>>(3);
  // The sender moves into the coroutine, since one left in the test's scope would keep the receive
  // loop from ending.
  auto got = block_on(rt, [&, tx = std::move(tx)]() mutable -> Task<std::map<int, int>> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int s = 0; s < kSenders; ++s) {
      boost::asio::co_spawn(
          ex,
          [s, tx]() mutable -> Task<void> {
            for (int i = 0; i < kEach; ++i) co_await tx.send({s, i});
          },
          boost::asio::detached);
    }
    { auto drop = std::move(tx); }  // the channel ends once the spawned senders finish
    std::map<int, int> next;
    while (auto v = co_await rx.recv()) {
      // A new key starts at 0, so each sender's first value must be 0 and each later one the
      // successor of the last; after 499 the entry holds 500, which is kEach.
      EXPECT_EQ(next[v->first], v->second) << "sender " << v->first;
      next[v->first] = v->second + 1;
    }
    co_return next;
  });
  // Needed before the loop, which would pass over a sender that delivered nothing.
  ASSERT_EQ(got.size(), std::size_t{kSenders});
  for (auto [s, n] : got) EXPECT_EQ(n, kEach) << "sender " << s;
}

TEST(Channel, CancelledRecvTakesNothing) {
  Runtime rt;
  auto [tx, rx] = channel<int>(2);
  auto first = block_on(rt, [&]() -> Task<std::size_t> {
    auto r = co_await (rx.recv() || sleep(20ms));
    co_return r.index();
  });
  EXPECT_EQ(first, 1u);  // the sleep won; the recv was cancelled
  EXPECT_EQ(tx.try_send(5), TrySend::Ok);
  // The value sent after the cancellation must reach this new recv, not be lost to the abandoned
  // one.
  EXPECT_EQ(block_on(rt, [&]() -> Task<std::optional<int>> { co_return co_await rx.recv(); }), 5);
}

}  // namespace
}  // namespace tavrel::async
