// One computer paired several times in a row while its first engine still lets go of a job that
// waits in a stopped queue: real engines on one journal, the fake backend and the scripted
// printer. Never two engines of the computer at once, only the last one starts, and it follows
// the job to its end once.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "engine/engine_loop.hpp"
#include "state/registry.hpp"
#include "waiting_job.hpp"

namespace tavrel::agent {
namespace {

using namespace std::chrono_literals;

using test::AgentFixture;
using test::count_from;
using test::from;
using test::Request;

// Every engine that reaches its loop, and how many others were alive at that moment. The first
// engine is kept after its loop ends, as a job task still inside a spooler call would keep it,
// until the test lets go.
struct EngineCensus {
  std::mutex mu;
  std::vector<std::weak_ptr<engine::Engine>> seen;
  std::size_t most_alive_beside = 0;
  std::shared_ptr<engine::Engine> kept;
  bool keep_first = true;

  std::size_t started() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  bool keeping() {
    std::lock_guard lock(mu);
    return kept != nullptr;
  }
  void let_go() {
    std::shared_ptr<engine::Engine> gone;
    std::lock_guard lock(mu);
    gone.swap(kept);
  }
};

async::Task<bool> counted_loop(std::shared_ptr<EngineCensus> census,
                               std::shared_ptr<engine::Engine> engine,
                               engine::SignalReceiver signals) {
  bool first = false;
  {
    std::lock_guard lock(census->mu);
    const auto alive = std::count_if(census->seen.begin(), census->seen.end(),
                                     [](const auto& w) { return !w.expired(); });
    census->most_alive_beside =
        std::max(census->most_alive_beside, static_cast<std::size_t>(alive));
    first = census->seen.empty();
    census->seen.push_back(engine);
  }
  bool revoked = co_await engine::run_engine(engine, std::move(signals));
  if (first) {
    std::lock_guard lock(census->mu);
    if (census->keep_first) census->kept = std::move(engine);
  }
  co_return revoked;
}

void pair_in_a_row(std::size_t pairings) {
  AgentFixture fx;
  auto census = std::make_shared<EngineCensus>();
  fx.engine_loop = [census](std::shared_ptr<engine::Engine> e, engine::SignalReceiver rx) {
    return counted_loop(census, std::move(e), std::move(rx));
  };
  fx.timings.engine.spooler_poll_interval = 100ms;
  // Heartbeats of milliseconds: each engine's cancel comes with one.
  fx.timings.heartbeat_unit = 1ms;
  fx.printer->set_printers({test::FakePrintBackend::printer("Office")});
  fx.printer->script_print(std::string("90"));
  fx.printer->script_status("90", {printing::OsJobStatus{printing::OsJobStatus::Spooling{}}});

  auto job = test::serve_waiting_job(fx.backend, "Office");

  fx.build({fx.registration("a", "tok-1")});
  start_agent(fx.shared, fx.app);
  ASSERT_TRUE(fx.printer->wait_for_status_calls(2, 10s)) << "the job never reached the queue";

  const std::string last = "tok-" + std::to_string(pairings);
  for (std::size_t i = 2; i <= pairings; ++i) {
    start_engine(fx.shared, fx.app, fx.registration("a", "tok-" + std::to_string(i)));
    // Its session call made, it is about to wait for the engine before it (or waits already).
    ASSERT_TRUE(fx.backend.wait_for_api_request("GET", "/session", i, 5s));
  }
  ASSERT_TRUE(fx.wait([&] { return census->keeping(); }, 5s)) << "the first loop did not end";
  EXPECT_FALSE(fx.wait([&] { return census->started() > 1; }, 300ms))
      << "an engine started beside the first";

  census->let_go();
  ASSERT_TRUE(fx.wait(
      [&] { return count_from(fx.backend.api_requests("POST", "/heartbeat"), last) > 0; }, 5s));
  // It took the job over from the journal and watches its spooler job.
  const std::size_t queries = fx.printer->status_calls().size();
  ASSERT_TRUE(fx.printer->wait_for_status_calls(queries + 2, 5s));

  // Cancelled from the phone: one final status, from the last engine.
  job->phone_cancels = true;
  ASSERT_TRUE(fx.wait([&] { return !fx.printer->cancels().empty(); }, 5s));
  fx.printer->script_status("90", {printing::OsJobStatus{printing::OsJobStatus::Deleted{}}});
  auto finals = [&] {
    std::vector<Request> out;
    for (const auto& r : fx.backend.api_requests("POST", "/jobs/J1/status")) {
      if (r.json().value("status", "") != "sending") out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(fx.wait([&] { return !finals().empty(); }, 5s));
  // A second report would follow within a heartbeat; the engine's heartbeats go on meanwhile.
  const std::size_t beats = fx.backend.api_requests("POST", "/heartbeat").size();
  ASSERT_TRUE(fx.wait(
      [&] { return fx.backend.api_requests("POST", "/heartbeat").size() >= beats + 2; }, 5s));
  const auto reported = finals();
  std::string senders;
  for (const auto& r : reported) senders += r.header("authorization").value_or("-") + "; ";
  ASSERT_EQ(reported.size(), 1u) << "one final status, sent by " << senders;
  EXPECT_EQ(reported[0].json().value("status", ""), "cancelled");
  EXPECT_TRUE(from(reported[0], last));
  EXPECT_EQ(fx.printer->prints().size(), 1u) << "printed once";

  // Only the first and the last engine ever ran, never side by side; the ones between were
  // halted before they started and sent nothing but their session call.
  EXPECT_EQ(census->started(), 2u);
  {
    std::lock_guard lock(census->mu);
    EXPECT_EQ(census->most_alive_beside, 0u) << "two engines on one journal";
  }
  for (std::size_t i = 2; i < pairings; ++i) {
    const std::string token = "tok-" + std::to_string(i);
    EXPECT_EQ(count_from(fx.backend.api_requests("POST", "/heartbeat"), token), 0u) << token;
  }

  EXPECT_TRUE(fx.halt_engines_and_wait());
}

TEST(Pairings, InARowWhileAJobWaitsInAStoppedQueueNeverRunTwoEngines) {
  for (const std::size_t pairings : {3u, 5u}) {
    SCOPED_TRACE(pairings);
    pair_in_a_row(pairings);
  }
}

}  // namespace
}  // namespace tavrel::agent
