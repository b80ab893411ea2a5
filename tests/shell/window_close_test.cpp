// What a close of the window does, and what the log says, as the tray host comes and goes.
#include "shell/window_close.hpp"

#include <gtest/gtest.h>

namespace tavrel::shell {
namespace {

TEST(WindowClose, HiddenOnlyWithAHostKnownToBeThere) {
  EXPECT_EQ(close_action(TrayHost::Present), CloseAction::Hide);
  EXPECT_EQ(close_action(TrayHost::Absent), CloseAction::Minimize);
  // Before the bus has answered the window must stay reachable.
  EXPECT_EQ(close_action(TrayHost::Unknown), CloseAction::Minimize);
}

TEST(WindowClose, TheLogSpeaksOnEachChangeOnly) {
  struct Case {
    TrayHost before, now;
    TrayHostNote note;
  };
  const Case cases[] = {
      {TrayHost::Unknown, TrayHost::Absent, TrayHostNote::Missing},
      {TrayHost::Unknown, TrayHost::Present, TrayHostNote::Found},
      {TrayHost::Absent, TrayHost::Absent, TrayHostNote::None},
      {TrayHost::Present, TrayHost::Present, TrayHostNote::None},
      {TrayHost::Present, TrayHost::Absent, TrayHostNote::Missing},
      {TrayHost::Absent, TrayHost::Present, TrayHostNote::Found},
      {TrayHost::Present, TrayHost::Unknown, TrayHostNote::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_host_note(c.before, c.now), c.note)
        << static_cast<int>(c.before) << " -> " << static_cast<int>(c.now);
  }
}

}  // namespace
}  // namespace tavrel::shell
