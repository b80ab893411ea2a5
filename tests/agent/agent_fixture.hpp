#pragma once

// A shared agent state on a temporary data folder, a recording shell, the fake backend and an
// engine loop that records what it was given: enough to run the registry and the account tasks
// without a printer or a real engine loop.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/notify.hpp"
#include "async/test_clock.hpp"
#include "fake_app.hpp"
#include "fake_print_backend.hpp"
#include "host/folders.hpp"
#include "memory_credentials.hpp"
#include "state/shared.hpp"
#include "support/fake_backend.hpp"
#include "temp_dir.hpp"

namespace tavrel::test {

using namespace std::chrono_literals;

// The engine loop of these tests. Each start is recorded; the loop ends on Stop, Shutdown or a
// closed channel. With `hold_after_stop`, it keeps its engine after it ended, as a job task that
// is still printing would.
struct LoopProbe {
  struct Start {
    std::filesystem::path spool_dir;
    std::chrono::steady_clock::duration heartbeat_interval;
    std::shared_ptr<engine::Engine> engine;  // weak in spirit: cleared when the loop ends
  };

  std::mutex mu;
  std::vector<Start> starts;
  std::vector<std::string> received;  // "<start index>:<signal>"
  std::vector<std::shared_ptr<engine::Engine>> held;
  bool hold_after_stop = false;
  bool gated = false;  // loops wait for `gate` before reading their channel
  async::NotifyAll gate;
  std::atomic<bool> gate_open{false};

  std::size_t start_count() {
    std::lock_guard lock(mu);
    return starts.size();
  }
  std::size_t held_count() {
    std::lock_guard lock(mu);
    return held.size();
  }
  std::vector<std::string> signals() {
    std::lock_guard lock(mu);
    return received;
  }
  void open_gate() {
    gate_open = true;
    gate.notify_all();
  }
  void release_held() {
    std::vector<std::shared_ptr<engine::Engine>> gone;
    std::lock_guard lock(mu);
    gone.swap(held);
  }
};

async::Task<bool> probe_loop(std::shared_ptr<LoopProbe> probe,
                             std::shared_ptr<engine::Engine> engine,
                             engine::SignalReceiver signals);

struct AgentFixture {
  explicit AgentFixture(bool use_credentials = true);
  ~AgentFixture();

  // Holds the run time's clock still from now on and gives the agent's own schedules (the update
  // check, the QR poll, quit's grace) their real periods, which the held clock makes cheap to
  // wait out. Called before `build`.
  void hold_clock();
  // Shared state with the given pending accounts; timings shortened.
  void build(std::vector<agent::Registration> pending = {});
  // A session reply body.
  static json::Json session_body(std::uint64_t heartbeat_seconds = 60,
                                 json::Json latest_release = nullptr,
                                 json::Json members = json::Json::array(),
                                 json::Json account = json::Json::object(),
                                 json::Json computer = json::Json::object());

  agent::Registration registration(std::string id, std::string token = "tok") const;

  // Runs `task` on the run time and waits for its end.
  Status run(async::Task<Status> task);
  void run(async::Task<void> task);
  // Starts `task` on the run time, for a test that acts while it is under way; the future is
  // ready at its end, and holds what it threw.
  std::future<void> spawn(async::Task<void> task);

  std::vector<std::uint64_t> engine_ids();
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s);
  // Halts every account's engine and waits for each engine's end, so that none still waits for
  // a request when the run time goes. False if one has not ended within `timeout`.
  bool halt_engines_and_wait(std::chrono::milliseconds timeout = 5s);

  // Held by tests that check a schedule (`hold_clock`). First, so that it goes last: nothing that
  // waits on the held clock may outlive it.
  std::optional<async::test_clock::PausedClock> clock;
  TempDir dir;
  FakeBackend backend;
  std::shared_ptr<MemoryCredentials> creds = std::make_shared<MemoryCredentials>();
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<LoopProbe> probe = std::make_shared<LoopProbe>();
  std::shared_ptr<FakePrintBackend> printer = std::make_shared<FakePrintBackend>();
  agent::AgentTimings timings;
  agent::SharedPtr shared;
  bool use_credentials;
  bool real_engine_loop = false;  // the print engine's own loop instead of the probe
  agent::EngineLoop engine_loop;  // when set, this loop instead of either
  std::shared_ptr<printing::PrintBackend> print_backend;  // none: `printer`
};

}  // namespace tavrel::test
