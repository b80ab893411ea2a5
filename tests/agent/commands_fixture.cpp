/*
 * Turns the agent's callback-style commands into calls a test can wait for, and writes tray
 * updates down as plain strings. A command goes through `call`, which ties the reply to a shared
 * future, and `run` adds the wait and the failure report. The tray handles all append to one
 * locked list, so their order across icon and items is kept. On destruction the fixture first lets
 * started engines and sleeping polls settle, because the base fixture's run time goes after it.
 */
#include "commands_fixture.hpp"

#include <gtest/gtest.h>

namespace tavrel::test {

// Keeps a plain reference, so the tray must outlive every handle given out by `handles`.
class RecordingTray::Icon final : public agent::TrayIcon {
 public:
  explicit Icon(RecordingTray& t) : tray_(t) {}
  Status set_tooltip(const std::string& text, std::uint64_t) override {
    tray_.record("tooltip:" + text);
    return {};
  }
  Status set_picture(agent::TrayPicture picture, std::uint64_t) override {
    tray_.record(picture == agent::TrayPicture::Alert ? "picture:alert" : "picture:normal");
    return {};
  }

 private:
  RecordingTray& tray_;
};

// The id becomes the prefix of each entry, which tells the "status" item from the "update" item in
// the shared list.
class RecordingTray::Item final : public agent::TrayItem {
 public:
  Item(RecordingTray& t, std::string id) : tray_(t), id_(std::move(id)) {}
  Status set_text(const std::string& text, std::uint64_t) override {
    tray_.record(id_ + ":" + text);
    return {};
  }
  Status set_enabled(bool enabled, std::uint64_t) override {
    tray_.record(id_ + (enabled ? ":enabled" : ":disabled"));
    return {};
  }

 private:
  RecordingTray& tray_;
  std::string id_;
};

agent::TrayHandles RecordingTray::handles() {
  return agent::TrayHandles{std::make_shared<Icon>(*this), std::make_shared<Item>(*this, "status"),
                            std::make_shared<Item>(*this, "update")};
}

// Returns a copy made under the lock, so a test can look through it while further calls are
// recorded.
std::vector<std::string> RecordingTray::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingTray::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void RecordingTray::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

CommandsFixture::CommandsFixture(const std::function<void(agent::AgentTimings&)>& adjust) {
  // The default `adjust` is empty, and calling an empty std::function would throw.
  if (adjust) adjust(timings);
  build();
}

CommandsFixture::CommandsFixture(HeldClock) {
  hold_clock();
  build();
}

CommandsFixture::~CommandsFixture() {
  if (!shared) return;
  // Read afresh on each check, so an engine started during the wait is waited for too.
  const auto started = [&] { return shared->guarded.lock()->next_engine_id; };
  wait([&] { return probe->start_count() >= started(); }, 10s);
  if (backend.api_requests("POST", "/pair/start").empty()) return;
  // A QR poll is tested on the held clock, whose tests leave no collect under way: one that
  // still sleeps is let out now, finds no pairing shown and ends without a request.
  shared->guarded.lock()->reverse.reset();
  if (!clock) {
    ADD_FAILURE() << "a QR pairing is tested on the held clock";
    return;
  }
  // One full period makes a sleeping poll due. The wait below ends once no deadline at or before
  // the present is left; later deadlines belong to sleepers that may stay.
  clock->advance(shared->timings.qr_poll_period);
  wait([&] {
    for (auto t : clock->deadlines()) {
      if (t <= clock->now()) return false;
    }
    return true;
  });
}

CommandCall CommandsFixture::call(const std::string& cmd, std::optional<json::Json> args) {
  CommandCall out;
  auto promise = std::make_shared<std::promise<agent::CommandOutcome>>();
  out.outcome = promise->get_future().share();
  auto counter = out.events_at_reply;
  auto app_ptr = app;
  // The reply may come after this function has returned, so the callback owns shared pointers and
  // refers to nothing on the stack.
  out.handled = agent::invoke_handler(shared, app, cmd, args,
                                      [promise, counter, app_ptr](agent::CommandOutcome outcome) {
                                        *counter = app_ptr->event_count("state");
                                        // The event count is stored before the promise is
                                        // fulfilled, so whoever sees the future ready also reads
                                        // the final count.
                                        promise->set_value(std::move(outcome));
                                      });
  return out;
}

agent::CommandOutcome CommandsFixture::run(const std::string& cmd, std::optional<json::Json> args) {
  auto c = call(cmd, std::move(args));
  EXPECT_TRUE(c.handled) << cmd;
  // `handled` is tested first, since an unhandled command never sets an outcome for the future to
  // return.
  if (!c.handled || c.outcome.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "no reply to " << cmd;
    return Failure<std::string>{"no reply"};
  }
  return c.outcome.get();
}

json::Json CommandsFixture::last_state() {
  auto events = app->events();
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->name == "state") return json::parse_or_null(it->payload);
  }
  return nullptr;
}

std::size_t CommandsFixture::state_events() {
  return app->event_count("state");
}

std::vector<std::string> CommandsFixture::paths() {
  std::vector<std::string> out;
  for (const auto& r : backend.requests()) {
    std::string_view path = r.path;
    if (path.starts_with(FakeBackend::kApiPrefix))
      path.remove_prefix(FakeBackend::kApiPrefix.size());
    out.emplace_back(path);
  }
  return out;
}

// A failure with an empty text would look like a success here.
std::string rejection(const agent::CommandOutcome& outcome) {
  return outcome ? std::string() : outcome.error();
}

}  // namespace tavrel::test
