/*
 * Sets up an agent on a test folder, a scripted backend and, by default, a recording loop in place
 * of the real engine loop. The constructor shortens the timings and makes session requests fail,
 * and build() then copies settings, credentials and the loop choice into the shared state, so a
 * test changes fixture fields before calling it. Each engine started on the recording loop adds an
 * entry to the probe and logs the signals it receives there, under the probe's mutex. Tests follow
 * progress by polling the probe and the account slots.
 */
#include "agent_fixture.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "run_task.hpp"
#include "wait_until.hpp"

namespace tavrel::test {

// The parameters are taken by value so that the coroutine frame owns them across its suspensions.
async::Task<bool> probe_loop(std::shared_ptr<LoopProbe> probe,
                             std::shared_ptr<engine::Engine> engine,
                             engine::SignalReceiver signals) {
  std::size_t index = 0;
  {
    std::lock_guard lock(probe->mu);
    // The position in starts becomes the prefix of this loop's log entries: the second loop to
    // start gets index 1 and logs its stop as "1:Stop".
    index = probe->starts.size();
    probe->starts.push_back({engine->spool_dir, engine->timings.heartbeat_interval, engine});
  }
  if (probe->gated) {
    // The ticket is taken before the flag is read, so an opening that falls between the check and
    // the wait is not missed.
    auto ticket = probe->gate.ticket();
    if (!probe->gate_open) co_await probe->gate.wait(ticket);
  }
  for (;;) {
    auto s = co_await signals.recv();
    std::string name =
        !s                                        ? "closed"
        : s->is<engine::EngineSignal::Stop>()     ? "Stop"
        : s->is<engine::EngineSignal::Shutdown>() ? "Shutdown"
        : s->is<engine::EngineSignal::Power>()
            ? (std::get<engine::EngineSignal::Power>(s->value).event == engine::PowerEvent::Resume
                   ? "Resume"
                   : "Suspend")
        : s->is<engine::EngineSignal::RefreshPrinters>() ? "RefreshPrinters"
                                                         : "Realtime";
    // Taken after recv() has returned and dropped at the end of each pass, so the mutex is never
    // held while the loop is suspended.
    std::lock_guard lock(probe->mu);
    // The realtime listener's own signals (it reconnects on its own) are not the tests' business.
    if (name != "Realtime") probe->received.push_back(std::to_string(index) + ":" + name);
    if (!s || name == "Stop" || name == "Shutdown") {
      // Only the engine reference goes; the entry stays, because later indexes and the start count
      // depend on the size of starts.
      probe->starts[index].engine.reset();
      if (probe->hold_after_stop) probe->held.push_back(engine);
      co_return false;
    }
  }
}

AgentFixture::AgentFixture(bool use_creds) : use_credentials(use_creds) {
  timings.update_check_period = 1h;
  timings.shutdown_grace = 100ms;
  timings.realtime.backoff_initial = 20ms;
  timings.realtime.backoff_max = 50ms;
  timings.realtime.jitter = 1ms;
  backend.on_api("GET", "/session", Reply::json({{"error", "server"}}, 500));
}

// Tests let every session request finish first: the HTTP client's thread must not complete a
// request into a run time that is being destroyed.
AgentFixture::~AgentFixture() {
  if (app) app->shutdown();
}

// Call before build(), which copies the timings. The short realtime backoff stays in force.
void AgentFixture::hold_clock() {
  clock.emplace();
  const agent::AgentTimings real;
  timings.update_check_period = real.update_check_period;
  timings.shutdown_grace = real.shutdown_grace;
  timings.qr_poll_period = real.qr_poll_period;
}

void AgentFixture::build(std::vector<agent::Registration> pending) {
  agent::SharedParts parts;
  parts.data_dir = dir.path();
  parts.spool_dir = dir / "spool";
  parts.config = backend.backend_config();
  parts.device_info = agent::make_device_info("pc", "os", "install");
  parts.store.data_dir = dir.path();
  parts.store.spool_dir = dir / "spool";
  parts.store.use_credential_store = use_credentials;
  parts.store.credentials = creds;
  parts.pending = std::move(pending);
  parts.timings = timings;
  std::shared_ptr<printing::PrintBackend> backend_for_engines =
      print_backend ? print_backend : std::static_pointer_cast<printing::PrintBackend>(printer);
  parts.make_print_backend = [p = std::move(backend_for_engines)] { return p; };
  // A loop supplied by the test wins over real_engine_loop; with neither set, the probe loop is
  // used.
  if (engine_loop) {
    parts.engine_loop = engine_loop;
  } else if (!real_engine_loop) {
    parts.engine_loop = [probe = probe](std::shared_ptr<engine::Engine> e,
                                        engine::SignalReceiver rx) {
      return probe_loop(probe, std::move(e), std::move(rx));
    };
  }
  shared = agent::make_shared_state(std::move(parts));
}

// The realtime key differs from the "stored-key" of registration(), so a test can tell which
// settings an engine connected with.
json::Json AgentFixture::session_body(std::uint64_t heartbeat_seconds, json::Json latest_release,
                                      json::Json members, json::Json account, json::Json computer) {
  return {{"computer", std::move(computer)},
          {"account", std::move(account)},
          {"realtime", {{"url", "http://127.0.0.1:1"}, {"key", "session-key"}, {"topic", "t"}}},
          {"heartbeat_seconds", heartbeat_seconds},
          {"latest_release", std::move(latest_release)},
          {"members", std::move(members)}};
}

agent::Registration AgentFixture::registration(std::string id, std::string token) const {
  return agent::Registration{std::move(id), "PC",
                             api::RealtimeConfig{"http://127.0.0.1:1", "stored-key", "topic"},
                             std::nullopt, std::move(token)};
}

Status AgentFixture::run(async::Task<Status> task) {
  return test::run_task(app->runtime(), std::move(task));
}

void AgentFixture::run(async::Task<void> task) {
  test::run_task(app->runtime(), std::move(task));
}

std::future<void> AgentFixture::spawn(async::Task<void> task) {
  // The completion handler shares ownership of the promise, so the caller may drop the future. An
  // exception from the task is rethrown by the future's get().
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  boost::asio::co_spawn(app->runtime().executor(), std::move(task), [done](std::exception_ptr e) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value();
    }
  });
  return ended;
}

std::vector<std::uint64_t> AgentFixture::engine_ids() {
  std::vector<std::uint64_t> ids;
  auto state = shared->guarded.lock();
  for (const auto& s : state->accounts) ids.push_back(s.engine_id);
  return ids;
}

bool AgentFixture::wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return wait_until(done, timeout);
}

bool AgentFixture::halt_engines_and_wait(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<agent::EngineDone>> ends;
  {
    auto state = shared->guarded.lock();
    for (auto& slot : state->accounts) slot.halt->set();
    // last_engine is read as well as the slots because an account task can still be ending after
    // its slot has gone, as with a revoked session. The lock is released before the wait, so
    // ending tasks can take it.
    for (const auto& [id, end] : state->last_engine) ends.push_back(end);
  }
  return wait(
      [&] { return std::all_of(ends.begin(), ends.end(), [](auto& e) { return e->is_done(); }); },
      timeout);
}

}  // namespace tavrel::test
