#include "async/waker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <memory>
#include <thread>

#include "async/channel.hpp"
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
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  spawn_on(worker,
           [](Receiver<int> receiver, std::promise<std::thread::id> on_resume,
              std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
             flag->store(true);
             auto v = co_await receiver.recv();
             on_resume.set_value(std::this_thread::get_id());
             (void)v;
           }(std::move(rx), std::move(resumed_promise), waiting));
  while (!waiting->load()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // the receiver is suspended in its wait by now

  std::promise<std::thread::id> raised_promise;
  auto raised = raised_promise.get_future();
  spawn_on(worker,
           [](Sender<int>& sender, std::future<std::thread::id>& receiver_resumed,
              std::promise<std::thread::id> on_raise) -> Task<void> {
             EXPECT_EQ(sender.try_send(1), TrySend::Ok);
             // The raising handler keeps its worker a while: a waiter handed to another thread
             // would be running by then.
             std::this_thread::sleep_for(100ms);
             EXPECT_EQ(receiver_resumed.wait_for(0s), std::future_status::timeout);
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
    rt.spawn([](Receiver<int> receiver, std::shared_ptr<std::atomic<bool>> f) -> Task<void> {
      Flag flag{std::move(f)};
      (void)co_await receiver.recv();
    }(std::move(rx), destroyed));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(destroyed->load());
  }
  EXPECT_TRUE(destroyed->load());
  EXPECT_EQ(tx.try_send(1), TrySend::Closed);  // the receiver went with the coroutine
}

// A deadline ends an unraised wait with false; a raise before it ends the wait with true and
// its timer goes; a raise kept from before ends the next wait at once.
TEST(Waker, DeadlinesAndKeptRaises) {
  Runtime rt(2, 1);
  auto w = std::make_shared<Waker>();
  EXPECT_FALSE(block_on(
      rt, [&]() -> Task<bool> { co_return co_await w->wait(Waker::Clock::now() + 20ms); }));
  w->wake();
  EXPECT_TRUE(block_on(rt, [&]() -> Task<bool> { co_return co_await w->wait(); }));
  EXPECT_FALSE(w->take());
  std::thread raiser([w] {
    std::this_thread::sleep_for(20ms);
    w->wake();
  });
  auto started = Waker::Clock::now();
  EXPECT_TRUE(
      block_on(rt, [&]() -> Task<bool> { co_return co_await w->wait(Waker::Clock::now() + 5s); }));
  EXPECT_LT(Waker::Clock::now() - started, 4s);
  raiser.join();
}

}  // namespace
}  // namespace tavrel::async
