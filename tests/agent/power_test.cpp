#include "host/power.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "private_bus.hpp"

namespace tavrel::agent {
namespace {
using namespace std::chrono_literals;

// The next value; none when nothing came within a bound that only catches a hang.
std::optional<bool> next_value(async::Receiver<bool>& rx, std::chrono::milliseconds wait = 10s) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto v = rx.try_recv()) return v;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(Power, LogindSleepAndWakeReachThePowerChannel) {
  auto bus = test::PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error().chain();
  auto logind = test::FakeLogind::start(**bus);
  ASSERT_TRUE(logind) << logind.error().chain();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", (*bus)->address().c_str(), 1);

  auto [tx, rx] = async::channel<bool>(1024);
  auto watch = PowerWatch::start(tx);
  ASSERT_TRUE(watch->listening());

  // A signal from a connection that does not own logind's name is not logind's.
  ASSERT_TRUE((*logind)->impostor_prepare_for_sleep(true));
  ASSERT_TRUE((*logind)->prepare_for_sleep(true));
  EXPECT_EQ(next_value(rx), false);
  // One wake can be announced twice: both arrive, in order, nothing merged.
  ASSERT_TRUE((*logind)->prepare_for_sleep(false));
  ASSERT_TRUE((*logind)->prepare_for_sleep(false));
  EXPECT_EQ(next_value(rx), true);
  EXPECT_EQ(next_value(rx), true);
  // Nothing else came between: the values keep the signals' order, so the next is this sleep.
  ASSERT_TRUE((*logind)->prepare_for_sleep(true));
  EXPECT_EQ(next_value(rx), false);

  // Nobody listening any more: the value is dropped without harm.
  { auto gone = std::move(rx); }
  ASSERT_TRUE((*logind)->prepare_for_sleep(true));
  std::this_thread::sleep_for(50ms);
  watch.reset();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(Power, NoSystemBusMeansNoEvents) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavrel-no-bus", 1);
  auto [tx, rx] = async::channel<bool>(8);
  auto started = std::chrono::steady_clock::now();
  auto watch = PowerWatch::start(tx);
  EXPECT_FALSE(watch->listening());
  // Far below the bus's own call time limit (25 s): it did not wait for a reply that cannot come.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  watch.reset();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(power_value_for_prepare_for_sleep(true), false);
  EXPECT_EQ(power_value_for_prepare_for_sleep(false), true);
}

}  // namespace
}  // namespace tavrel::agent
