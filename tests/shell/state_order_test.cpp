// Status refreshes made on the main thread and on workers, interleaved on the real GLib main
// loop: a worker's refresh is queued for the main thread, one made on it is applied at once, and
// the window must still be left with the newest snapshot.
#include <glib.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "gui_support.hpp"
#include "host/folders.hpp"
#include "json/json.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/web_window.hpp"
#include "state/commands.hpp"
#include "state/shared.hpp"
#include "state/snapshot.hpp"
#include "state/status.hpp"
#include "temp_dir.hpp"

namespace tavrel::shell {
namespace {

using namespace std::chrono_literals;
using test::spin_until;

// The shell's way with state events: carried over to the main thread, applied by the window.
class WindowApp final : public agent::AppHandle {
 public:
  async::Runtime& runtime() override { return runtime_; }
  Status emit_state(std::uint64_t sequence, const std::string& payload_json) override {
    run_on_main([this, sequence, payload_json] {
      if (window) window->emit_state(sequence, payload_json);
    });
    return {};
  }
  void show_main_window() override {}
  Status notify(const std::string&, const std::string&) override { return {}; }
  Status open_external_url(const std::string&) override { return {}; }
  Result<bool> autostart_enabled() override { return false; }
  Status set_autostart(bool) override { return {}; }
  void exit(int) override {}

  WebWindow* window = nullptr;

 private:
  async::Runtime runtime_{1, 1};
};

// Runs `call` on the main thread from inside the loop, as a command handler runs.
void run_in_loop(std::function<void()> call) {
  bool ran = false;
  run_on_main([&] {
    call();
    ran = true;
  });
  ASSERT_TRUE(spin_until([&] { return ran; }));
}

class StateOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::SharedParts parts;
    parts.data_dir = dir.path();
    parts.spool_dir = dir / "spool";
    parts.device_info = agent::make_device_info("pc", "os", "install");
    parts.store.data_dir = dir.path();
    parts.store.spool_dir = dir / "spool";
    parts.store.use_credential_store = false;
    shared = agent::make_shared_state(std::move(parts));
    window = std::make_unique<WebWindow>(
        [this](const std::string& cmd, const std::optional<json::Json>& args, CommandReply reply) {
          return agent::invoke_handler(shared, app, cmd, args, std::move(reply));
        });
    app->window = window.get();
    // Shown: a hidden window keeps only the latest event for its next show.
    window->show();
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(window->view()); }));
    ASSERT_TRUE(spin_until([&] { return js("return typeof window.__TAVREL__") == "\"object\""; }));
    ASSERT_NE(js("window.__got = []; await window.__TAVREL__.listen('state', e => "
                 "window.__got.push(e.payload)); return 1"),
              "ERROR");
  }
  void TearDown() override { app->window = nullptr; }

  std::string js(const std::string& body) { return test::run_js(window->view(), body); }
  void set_notice(std::string text) { shared->guarded.lock()->notice = std::move(text); }
  void refresh() { agent::refresh_status(shared, app); }
  // Every call queued for the main thread before this one has run, and the page has its events.
  void drain() {
    std::atomic<bool> reached{false};
    std::thread([&] { run_on_main([&] { reached = true; }); }).join();
    ASSERT_TRUE(spin_until([&] { return reached.load(); }));
  }
  json::Json last_applied() {
    return json::parse_or_null(js("return window.__got.length ? window.__got.at(-1) : null"));
  }

  test::TempDir dir;
  std::shared_ptr<WindowApp> app = std::make_shared<WindowApp>();
  agent::SharedPtr shared;
  std::unique_ptr<WebWindow> window;
};

TEST_F(StateOrderTest, AMainThreadRefreshOvertakingAQueuedOneStaysOnScreen) {
  run_in_loop([&] {
    // A worker's refresh, queued behind the one that follows on this thread.
    std::thread([&] {
      set_notice("worker");
      refresh();
    }).join();
    set_notice("main");
    refresh();
  });
  drain();
  ASSERT_TRUE(last_applied().is_object());
  EXPECT_EQ(last_applied()["notice"], "main");
}

TEST_F(StateOrderTest, InterleavedRefreshesLeaveTheNewestSnapshot) {
  constexpr int kRounds = 40;
  std::atomic<int> workers_done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        set_notice("w" + std::to_string(t) + "/" + std::to_string(i));
        refresh();
        // Now and then the others go first, so that the refreshes interleave in many orders.
        if (i % 4 != 0) std::this_thread::yield();
      }
      ++workers_done;
    });
  }
  // The main thread's own refreshes, between the queued ones.
  int made = 0;
  while (made < kRounds || workers_done.load() < 3) {
    if (made < kRounds) {
      run_in_loop([&] {
        set_notice("m" + std::to_string(made));
        refresh();
      });
      ++made;
    }
    g_main_context_iteration(nullptr, FALSE);
  }
  for (auto& w : workers) w.join();
  drain();
  const json::Json newest =
      json::parse_or_null(agent::write_snapshot(agent::build_snapshot(*shared, *app)));
  EXPECT_EQ(last_applied(), newest);
}

}  // namespace
}  // namespace tavrel::shell
