#include "async/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "async/interval.hpp"
#include "async/notify.hpp"
#include "async/runtime.hpp"
#include "async/test_clock.hpp"
#include "wait_until.hpp"

namespace tavrel::async {
namespace {

using namespace std::chrono_literals;
using test_clock::PausedClock;

using Stamp = std::promise<Clock::time_point>;

// Coroutines that take what they use as parameters: a capturing lambda's captures would be gone
// by the time the spawned coroutine resumes.
Task<void> stamp_after(Task<void> wait, Stamp& at) {
  co_await std::move(wait);
  at.set_value(Clock::now());
}

Task<void> stamp_timeout(Notify& never, Clock::duration limit, Stamp& at) {
  EXPECT_FALSE(co_await never.wait_for(limit));
  at.set_value(Clock::now());
}

// While held, the clock moves only when the test moves it, and every kind of wait of the run
// time (a sleep, a waker's deadline, an interval) ends at the instant it was due, not before.
TEST(PausedClock, WaitsEndWhenTheTestMovesTheClockToTheirDeadline) {
  PausedClock clock;  // first, so that it goes after the run time
  Runtime rt;
  const auto t0 = clock.now();
  EXPECT_EQ(Clock::now(), t0);

  Stamp slept, ticked, timed_out;
  Interval iv(rt.executor(), 2s, MissedTicks::Delay);
  ASSERT_TRUE(iv.try_tick());
  Notify never;
  spawn_on(rt.executor(), stamp_after(sleep(5s), slept));
  spawn_on(rt.executor(), stamp_after(iv.tick(), ticked));
  spawn_on(rt.executor(), stamp_timeout(never, 3s, timed_out));

  ASSERT_TRUE(clock.wait_for_deadline(t0 + 2s)) << clock.describe_deadlines(t0);
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 3s)) << clock.describe_deadlines(t0);
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 5s)) << clock.describe_deadlines(t0);
  auto tick = ticked.get_future();
  clock.advance(2s - 1ns);
  EXPECT_EQ(tick.wait_for(50ms), std::future_status::timeout);  // one step short is not due
  clock.advance(1ns);
  EXPECT_EQ(tick.get(), t0 + 2s);
  clock.advance_to(t0 + 3s);
  EXPECT_EQ(timed_out.get_future().get(), t0 + 3s);
  clock.advance_to(t0 + 5s);
  EXPECT_EQ(slept.get_future().get(), t0 + 5s);
  EXPECT_TRUE(clock.deadlines().empty()) << clock.describe_deadlines(t0);
}

// After the hold the clock is the steady clock again, wherever the test left it.
TEST(PausedClock, AfterTheHoldTheClockIsTheSteadyClockAgain) {
  {
    PausedClock clock;
    clock.advance(1h);
  }
  const auto before = std::chrono::steady_clock::now();
  const auto now = Clock::now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::steady_clock::now());
}

// A hold that could slip is refused in every build: one begun while a wait is pending (its
// deadline is the steady clock's, which the held clock reaches only when the test happens to
// move it there), and a second one (its end would end the first one's hold). A refusal leaves
// nothing behind.
TEST(PausedClock, RefusedWhileAWaitIsPendingOrAnotherHolds) {
  {
    const detail::PendingDeadline waiting(Clock::now() + 1h);
    EXPECT_THROW(PausedClock clock, std::logic_error);
  }
  {
    PausedClock first;
    const auto t0 = first.now();
    EXPECT_THROW(PausedClock second, std::logic_error);
    first.advance(1s);
    EXPECT_EQ(Clock::now(), t0 + 1s);  // the first one still holds
  }
  PausedClock after_both;
  after_both.advance(1s);
}

// A reactor armed its sleep for a far timer before the hold began (a timer nothing lists, so
// that the hold is not refused): moving the held clock past that timer still ends its wait.
TEST(PausedClock, AReactorAsleepWhenTheHoldBeginsSeesTheClockMove) {
  std::optional<PausedClock> clock;  // first, so that it goes last
  boost::asio::io_context io;
  Timer far(io, 1h);
  std::atomic<bool> fired{false};
  far.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });
  std::thread reactor([&] { io.run(); });
  struct Join {
    std::thread& t;
    boost::asio::io_context& io;
    ~Join() {
      io.stop();
      t.join();
    }
  } join{reactor, io};
  clock.emplace();
  clock->advance(2h);
  EXPECT_TRUE(test::wait_until([&] { return fired.load(); }, 10s));
}

}  // namespace
}  // namespace tavrel::async
