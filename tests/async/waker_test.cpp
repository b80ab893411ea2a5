#include "async/waker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "async/channel.hpp"
#include "async/test_clock.hpp"
#include "run_task.hpp"

namespace tavrel::async {
namespace {

using namespace std::chrono_literals;
using test::block_on;

// A raise from the waiter's own worker defers the waiter behind the raising handler instead of
// handing it to another thread: while that handler keeps the worker, the waiter does not run;
// it runs on the same thread once the handler is done.
TEST(Waker, ARaiseFromTheWaitersWorkerWakesNoOtherThread) {
  Runtime rt(2, 1);
  const Executor worker = rt.executor();
  auto [tx, rx] = channel<int>(4);
  std::promise<std::thread::id> resumed_promise;
  auto resumed = resumed_promise.get_future();
  std::promise<void> waiting_promise;
  auto waiting = waiting_promise.get_future();
  spawn_on(worker,
           [](Receiver<int> receiver, std::promise<std::thread::id> on_resume,
              std::promise<void> on_wait) -> Task<void> {
             const Executor own = co_await boost::asio::this_coro::executor;
             test::once_suspended(own, [&on_wait] { on_wait.set_value(); });
             auto v = co_await receiver.recv();
             on_resume.set_value(std::this_thread::get_id());
             (void)v;
           }(std::move(rx), std::move(resumed_promise), std::move(waiting_promise)));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);  // suspended in its wait

  std::promise<std::thread::id> raised_promise;
  auto raised = raised_promise.get_future();
  spawn_on(worker,
           [](Sender<int>& sender, std::future<std::thread::id>& receiver_resumed,
              std::promise<std::thread::id> on_raise) -> Task<void> {
             EXPECT_EQ(sender.try_send(1), TrySend::Ok);
             // The raising handler keeps its worker a while: a waiter handed to another thread
             // would likely be running by then. A slow machine can only make this check pass
             // wrongly; the threads compared below are the check that cannot.
             EXPECT_EQ(receiver_resumed.wait_for(100ms), std::future_status::timeout);
             on_raise.set_value(std::this_thread::get_id());
             co_return;
           }(tx, resumed, std::move(raised_promise)));
  ASSERT_EQ(raised.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(resumed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(resumed.get(), raised.get());
}

// A wait that nobody ever raises still goes with its run time: the coroutine is destroyed,
// its locals with it, as with every operation pending when an io_context goes.
TEST(Waker, ASuspendedWaitIsDestroyedWithItsRunTime) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = channel<int>(1);
  {
    Runtime rt(2, 1);
    struct Flag {
      std::shared_ptr<std::atomic<bool>> f;
      ~Flag() { f->store(true); }
    };
    std::promise<void> waiting_promise;
    auto waiting = waiting_promise.get_future();
    rt.spawn([](Receiver<int> receiver, std::shared_ptr<std::atomic<bool>> f,
                std::promise<void> on_wait) -> Task<void> {
      Flag flag{std::move(f)};
      const Executor own = co_await boost::asio::this_coro::executor;
      test::once_suspended(own, [&on_wait] { on_wait.set_value(); });
      (void)co_await receiver.recv();
    }(std::move(rx), destroyed, std::move(waiting_promise)));
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(destroyed->load());
  }
  EXPECT_TRUE(destroyed->load());
  EXPECT_EQ(tx.try_send(1), TrySend::Closed);  // the receiver went with the coroutine
}

// A deadline ends an unraised wait with false, at that instant; a raise before it ends the wait
// with true and its timer goes; a raise kept from before ends the next wait at once.
TEST(Waker, DeadlinesAndKeptRaises) {
  test_clock::PausedClock clock;
  const auto t0 = clock.now();
  Runtime rt(2, 1);
  auto w = std::make_shared<Waker>();
  std::thread mover([&] {
    EXPECT_TRUE(clock.wait_for_deadline(t0 + 20ms)) << clock.describe_deadlines(t0);
    clock.advance_to(t0 + 20ms);
  });
  auto timed_out = block_on(rt, [&]() -> Task<std::pair<bool, Waker::Clock::time_point>> {
    const bool raised = co_await w->wait(t0 + 20ms);
    co_return std::pair{raised, Waker::Clock::now()};
  });
  mover.join();
  EXPECT_EQ(timed_out, std::pair(false, t0 + 20ms));
  w->wake();
  EXPECT_TRUE(block_on(rt, [&]() -> Task<bool> { co_return co_await w->wait(); }));
  EXPECT_FALSE(w->take());
  const auto t1 = clock.now();
  std::thread raiser([&] {
    EXPECT_TRUE(clock.wait_for_deadline(t1 + 5s)) << clock.describe_deadlines(t1);
    w->wake();
  });
  EXPECT_TRUE(block_on(rt, [&]() -> Task<bool> { co_return co_await w->wait(t1 + 5s); }));
  raiser.join();
  EXPECT_TRUE(clock.deadlines().empty()) << clock.describe_deadlines(t1);  // its timer went
}

}  // namespace
}  // namespace tavrel::async
