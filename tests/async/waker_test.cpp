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

// A raise from a worker defers the waiter behind the raising handler instead of waking the
// other worker for it: while that handler keeps its worker, the idle worker does not run the
// waiter; it runs once the handler is done.
TEST(Waker, ARaiseFromAWorkerWakesNoOtherWorker) {
  Runtime rt(2, 1);
  auto [tx, rx] = channel<int>(4);
  std::promise<void> resumed_promise;
  auto resumed = resumed_promise.get_future();
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  rt.spawn([](Receiver<int> rx, std::promise<void> resumed,
              std::shared_ptr<std::atomic<bool>> waiting) -> Task<void> {
    waiting->store(true);
    auto v = co_await rx.recv();
    resumed.set_value();
    (void)v;
  }(std::move(rx), std::move(resumed_promise), waiting));
  while (!waiting->load()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // the receiver is suspended in its wait by now

  block_on(rt, [&]() -> Task<void> {
    EXPECT_EQ(tx.try_send(1), TrySend::Ok);
    // The raising handler keeps its worker a while: a waiter handed to the other worker would
    // be running by then.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(resumed.wait_for(0s), std::future_status::timeout);
    co_return;
  });
  EXPECT_EQ(resumed.wait_for(5s), std::future_status::ready);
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
    rt.spawn([](Receiver<int> rx, std::shared_ptr<std::atomic<bool>> f) -> Task<void> {
      Flag flag{std::move(f)};
      (void)co_await rx.recv();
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
