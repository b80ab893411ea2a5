#include "host/power.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>

#include "private_bus.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

namespace tavrel::agent {
namespace {
using namespace std::chrono_literals;

// The next value; none when nothing came within a bound that only catches a hang.
std::optional<bool> next_value(async::Receiver<bool>& rx, std::chrono::milliseconds wait = 10s) {
  std::optional<bool> v;
  test::wait_until([&] { return (v = rx.try_recv()).has_value(); }, wait);
  return v;
}

TEST(Power, LogindSleepAndWakeReachThePowerChannel) {
  auto bus = test::PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error().chain();
  auto logind = test::FakeLogind::start(**bus);
  ASSERT_TRUE(logind) << logind.error().chain();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", (*bus)->address().c_str(), 1);

  auto [tx, rx] = async::channel<bool>(1024);
  auto watch = PowerWatch::start(tx);
  ASSERT_TRUE(test::wait_until([&] { return watch->listening().has_value(); }, 10s));
  ASSERT_TRUE(*watch->listening());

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

  // Nobody listening any more: the value is dropped without harm, whether it reaches the watch
  // before the watch goes or while it goes.
  { auto gone = std::move(rx); }
  ASSERT_TRUE((*logind)->prepare_for_sleep(true));
  watch.reset();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(Power, NoSystemBusMeansNoEvents) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavrel-no-bus", 1);
  auto [tx, rx] = async::channel<bool>(8);
  auto watch = PowerWatch::start(tx);
  ASSERT_TRUE(test::wait_until([&] { return watch->listening().has_value(); }, 10s));
  EXPECT_FALSE(*watch->listening());
  watch.reset();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(power_value_for_prepare_for_sleep(true), false);
  EXPECT_EQ(power_value_for_prepare_for_sleep(false), true);
}

// A system bus that takes the connection and never says a word (GDBus would wait for its
// greeting for good) holds neither the start, which the setup step makes on the main thread,
// nor the watch's end.
TEST(Power, ABusThatNeverAnswersHoldsNobody) {
  test::TempDir dir("tavrel-power");
  const std::string path = (dir.path() / "bus").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  auto [tx, rx] = async::channel<bool>(8);
  auto starting = std::async(std::launch::async, [tx = tx] { return PowerWatch::start(tx); });
  ASSERT_EQ(starting.wait_for(10s), std::future_status::ready) << "the start waited for the bus";
  auto watch = starting.get();
  pollfd incoming{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&incoming, 1, 10'000), 1) << "the watch never connected";
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0) << std::strerror(errno);
  EXPECT_EQ(watch->listening(), std::nullopt);  // still waiting for the bus's greeting

  auto ending = std::async(std::launch::async, [&watch] { watch.reset(); });
  EXPECT_EQ(ending.wait_for(10s), std::future_status::ready) << "the end waited for the bus";
  ::close(connection);
  ::close(listener);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace tavrel::agent
