#pragma once

// Helpers for the tests of the engine's loop and its steps: a backend that answers every call
// of an idle account, and the loop run as a task the test can signal and wait for.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_loop.hpp"
#include "engine_harness.hpp"

namespace tavrel::engine::test {

inline json::Json heartbeat_reply(std::uint64_t queued = 0,
                                  std::vector<std::string> cancel_ids = {}) {
  return json::Json{{"queued", queued}, {"cancel_job_ids", cancel_ids}};
}

inline json::Json inflight(std::vector<json::Json> jobs = {}) {
  return json::Json{{"jobs", json::Json(std::move(jobs))}};
}

// Every call of an account with nothing to do succeeds.
inline void script_idle_backend(FakeBackend& backend) {
  backend.on_api("POST", "/heartbeat", Reply::json(heartbeat_reply()));
  backend.on_api("POST", "/printers", Reply::json(json::Json::object()));
  backend.on_api("GET", "/jobs/inflight", Reply::json(inflight()));
  backend.on_api("POST", "/jobs/claim", Reply::json(json::Json{{"job", nullptr}}));
  backend.on_api("POST", "/offline", Reply::json(json::Json::object()));
}

inline std::size_t api_count(const FakeBackend& backend, std::string_view method,
                             std::string_view path) {
  return backend.api_requests(method, path).size();
}

inline EngineSignal realtime(realtime::RealtimeSignal s) {
  return EngineSignal{EngineSignal::Realtime{s}};
}
inline EngineSignal power(PowerEvent e) {
  return EngineSignal{EngineSignal::Power{e}};
}
inline EngineSignal stop() {
  return EngineSignal{EngineSignal::Stop{}};
}
inline EngineSignal shutdown() {
  return EngineSignal{EngineSignal::Shutdown{}};
}
inline EngineSignal refresh_printers() {
  return EngineSignal{EngineSignal::RefreshPrinters{}};
}

// The engine loop of a harness, started at construction.
class LoopRun {
 public:
  explicit LoopRun(EngineHarness& h) {
    auto [tx, rx] = make_signal_channel();
    signals.emplace(std::move(tx));
    result_ = boost::asio::co_spawn(h.runtime.executor(), run_engine(h.engine(), std::move(rx)),
                                    boost::asio::use_future);
  }

  // A loop still running is stopped, so that it never outlives the test's fixtures.
  ~LoopRun() {
    if (!result_.valid()) return;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (result_.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      // A full channel makes room as the loop takes signals.
      if (signals->try_send(stop()) != async::TrySend::Full) break;
      std::this_thread::sleep_for(1ms);  // polled: the loop gives no sign when it takes one
    }
    result_.wait_until(deadline);
  }
  LoopRun(const LoopRun&) = delete;
  LoopRun& operator=(const LoopRun&) = delete;

  void send(EngineSignal s) { ASSERT_EQ(signals->try_send(std::move(s)), async::TrySend::Ok); }

  // The loop's result once it has ended; none when it is still running after `timeout`.
  std::optional<bool> wait(std::chrono::milliseconds timeout = 5s) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  std::optional<SignalSender> signals;

 private:
  std::future<bool> result_;
};

}  // namespace tavrel::engine::test
