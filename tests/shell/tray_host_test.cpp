// Closing the window with and without a tray on the desktop, through the probe program: with a
// StatusNotifier host the close hides the window, without one it is minimised, and the log says
// once that there is no tray.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "fake_tray_watcher.hpp"
#include "gui_support.hpp"

namespace tavrel::shell {
namespace {

using namespace std::chrono_literals;
using test::Probe;
using test::spin_until;

// A start of the sanitizer build with its web view takes seconds on a busy machine.
constexpr auto kStartLimit = 40s;
constexpr auto kLimit = 15s;
const std::string kNoHost = "warning tavrel_agent::shell: no tray on this desktop";
const std::string kHost = "info tavrel_agent::shell: tray host on the session bus";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool says(Probe& p, const std::string& what, std::size_t times) {
  return spin_until([&] { return occurrences(p.output(), what) >= times; }, kLimit);
}

std::optional<test::XWindow> wait_window(Probe& p, bool viewable) {
  return test::wait_window(p, viewable, kLimit);
}

// Asks the window to close and waits until it is minimised: the request reaches the window
// manager's mailbox and the window stays on the screen.
void expect_minimized_on_close(Probe& p, test::IconifyRequests& iconify, unsigned long id) {
  const int before = iconify.count(id);
  kill(p.pid(), SIGUSR1);
  EXPECT_TRUE(spin_until([&] { return iconify.count(id) > before; }, kLimit))
      << "no request to minimise the window";
  test::spin_for(300ms);
  auto w = test::find_window(p.pid());
  EXPECT_TRUE(w && w->viewable) << "the window went out of sight";
}

TEST(TrayHost, WithoutOneACloseMinimizesTheWindowAndTheLogSaysSoOnce) {
  test::IconifyRequests iconify;
  Probe p({}, {"TAVREL_PROBE_PAIRED=0"});
  ASSERT_TRUE(p.wait_for_line("setup", kStartLimit)) << p.output();
  auto shown = wait_window(p, true);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(says(p, kNoHost, 1)) << p.output();

  expect_minimized_on_close(p, iconify, shown->id);
  expect_minimized_on_close(p, iconify, shown->id);
  EXPECT_FALSE(p.wait(10ms).has_value());
  EXPECT_EQ(occurrences(p.output(), kNoHost), 1u) << p.output();
  EXPECT_EQ(occurrences(p.output(), kHost), 0u) << p.output();
}

// The host may come after the program and go before it: each close follows the bus as it is.
TEST(TrayHost, WithOneACloseHidesTheWindowUntilTheHostGoes) {
  test::IconifyRequests iconify;
  auto watcher = std::make_unique<test::FakeTrayWatcher>();
  ASSERT_TRUE(watcher->running());
  Probe p({}, {"TAVREL_PROBE_PAIRED=0"});
  ASSERT_TRUE(p.wait_for_line("setup", kStartLimit)) << p.output();
  auto shown = wait_window(p, true);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(says(p, kHost, 1)) << p.output();
  // The tray icon took the host's watcher.
  EXPECT_TRUE(spin_until([&] { return watcher->items() >= 1; }, kLimit));

  kill(p.pid(), SIGUSR1);
  EXPECT_TRUE(wait_window(p, false)) << "the window did not hide";
  EXPECT_EQ(iconify.count(shown->id), 0);

  // The desktop's tray goes away: the log says so, and the window, brought back by a second
  // start, is minimised on close.
  watcher.reset();
  ASSERT_TRUE(says(p, kNoHost, 1)) << p.output();
  {
    Probe second({}, {"TAVREL_PROBE_PAIRED=1"});
    EXPECT_EQ(second.wait(kStartLimit), std::optional<int>(0));
  }
  ASSERT_TRUE(wait_window(p, true));
  expect_minimized_on_close(p, iconify, shown->id);

  // A watcher whose host is not (yet) registered is no tray either.
  watcher = std::make_unique<test::FakeTrayWatcher>(false);
  ASSERT_TRUE(watcher->running());
  EXPECT_TRUE(spin_until([&] { return watcher->host_reads() >= 1; }, kLimit));
  test::spin_for(300ms);
  expect_minimized_on_close(p, iconify, shown->id);
  EXPECT_EQ(occurrences(p.output(), kNoHost), 1u) << p.output();
  EXPECT_EQ(occurrences(p.output(), kHost), 1u) << p.output();
  EXPECT_FALSE(p.wait(10ms).has_value());
}

}  // namespace
}  // namespace tavrel::shell
