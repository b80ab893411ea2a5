#pragma once

// The agent fixture with the pairing routes, a recording tray and a way to call commands the
// way the shell does and wait for their replies.

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "state/app_handle.hpp"
#include "state/commands.hpp"
#include "support/fake_pairing.hpp"

namespace tavrel::test {

// Every call made on the tray's icon and items, as "tooltip:…", "picture:alert", "status:…",
// "update:enabled", "update:…".
class RecordingTray {
 public:
  agent::TrayHandles handles();
  std::vector<std::string> calls();
  void clear();

 private:
  class Icon;
  class Item;
  void record(std::string call);

  std::mutex mu_;
  std::vector<std::string> calls_;
};

struct CommandCall {
  bool handled = false;
  std::shared_future<agent::CommandOutcome> outcome;
  // How many "state" events had been sent when the reply came.
  std::shared_ptr<std::size_t> events_at_reply = std::make_shared<std::size_t>(0);
};

struct CommandsFixture : AgentFixture {
  // Timings shortened; `adjust` may change them further before the shared state is built.
  explicit CommandsFixture(const std::function<void(agent::AgentTimings&)>& adjust = {});
  // On the held clock, with the agent's own schedules at their real periods (`hold_clock`).
  struct HeldClock {};
  explicit CommandsFixture(HeldClock);
  // Waits for every engine started to reach its loop: an account task's first request still in
  // flight when the run time goes would complete onto a dead run time.
  ~CommandsFixture();

  using AgentFixture::run;
  CommandCall call(const std::string& cmd, std::optional<json::Json> args = json::Json::object());
  // Calls and waits for the reply (a test failure when none comes within 10 s).
  agent::CommandOutcome run(const std::string& cmd,
                            std::optional<json::Json> args = json::Json::object());

  // The payload of the last "state" event, parsed; null before any.
  json::Json last_state();
  std::size_t state_events();
  // Every request's path under the agent API, or the whole path elsewhere, in order.
  std::vector<std::string> paths();

  FakePairing pairing{backend};
  RecordingTray tray;
};

// The rejection text, or "" for a success.
std::string rejection(const agent::CommandOutcome& outcome);

}  // namespace tavrel::test
