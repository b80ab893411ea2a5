// The final report: done recorded first, the retry schedule, and when an entry counts as
// reported.

#include "engine/final_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "common/log.hpp"
#include "engine/heartbeat.hpp"
#include "engine/job_pipeline.hpp"
#include "engine_harness.hpp"

namespace tavrel::engine::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// On the program's timings: waits of 2, 4, 6, 8 and 10 seconds after passing failures.
TEST(FinalReport, Schedule) {
  const auto r503 = Reply::json(json::Json{{"error", "unavailable"}}, 503);
  const auto r429 = Reply::json(json::Json{{"error", "slow down"}}, 429);
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<Clock::duration> calls_at;
    Clock::duration returns_at;
    bool reported;
    std::string info;  // the INFO line, or empty
    bool revoked;
  };
  const Case cases[] = {
      {"accepted", {Reply::json(ack(false, "completed"))}, {0s}, 0s, true, "", false},
      {"503 five times", {r503}, {0s, 2s, 6s, 12s, 20s}, 30s, false, "", false},
      {"429, 429, 200",
       {r429, r429, Reply::json(ack(false, "completed"))},
       {0s, 2s, 6s},
       6s,
       true,
       "",
       false},
      {"409",
       {Reply::json(json::Json{{"error", "job_finished"}}, 409)},
       {0s},
       0s,
       true,
       "final report for J1 not accepted: job_finished",
       false},
      // An error text far past the bound reaches the line cut to its first 200 bytes and its
      // length.
      {"409 with an error of 300 kB",
       {Reply::json(json::Json{{"error", std::string(300'000, 'e')}}, 409)},
       {0s},
       0s,
       true,
       "final report for J1 not accepted: " + std::string(200, 'e') + "… (300000 bytes)",
       false},
      {"401",
       {Reply::json(json::Json{{"error", "x"}}, 401)},
       {0s},
       0s,
       true,
       "final report for J1 not accepted: revoked",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    async::test_clock::PausedClock clock;
    const auto t0 = clock.now();
    EngineHarness h(real_timings());
    api::ClaimedJob job = h.job();
    CallLog calls;
    h.backend.on_api("POST", "/jobs/J1/status", calls.handler(c.replies));
    log::Capture logs;

    auto finishing = h.start(finish_job(h.engine(), job, completed_report("4")));
    expect_calls_at(clock, calls, c.calls_at);
    if (c.returns_at > c.calls_at.back()) {
      // The last wait after a passing failure is waited out before the report gives up.
      ASSERT_TRUE(clock.wait_for_deadline(t0 + c.returns_at)) << clock.describe_deadlines(t0);
      EXPECT_EQ(finishing.wait_for(0s), std::future_status::timeout);
      clock.advance_to(t0 + c.returns_at);
    }
    ASSERT_EQ(finishing.wait_for(60s), std::future_status::ready);  // only a hang
    finishing.get();

    EXPECT_EQ(calls.times().size(), c.calls_at.size());
    for (const auto& r : calls.requests()) {
      EXPECT_EQ(r.body,
                R"({"claim_token":"tok-J1","detail":{"os_job_id":"4"},"status":"completed"})");
    }
    auto entry = h.journal_entry("J1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->phase, Phase::done("completed", c.reported));
    auto info = logs.lines("INFO", log::kEngine);
    if (!c.info.empty()) {
      EXPECT_THAT(info, ElementsAre(HasSubstr(c.info)));
    } else {
      EXPECT_THAT(info, IsEmpty());
    }
    for (const auto& line : logs.lines()) EXPECT_LT(line.size(), 512u);
    EXPECT_EQ(h.engine()->revoked_signal.try_take(), c.revoked);
  }
}

// Each wait counts from the answer before it, not from the attempt: a first attempt answered a
// second late moves the second attempt by that second.
TEST(FinalReport, EachWaitStartsAtTheAnswerBeforeIt) {
  async::test_clock::PausedClock clock;
  EngineHarness h(real_timings());
  api::ClaimedJob job = h.job();
  CallLog calls;
  h.backend.on_api("POST", "/jobs/J1/status",
                   calls.handler({Reply::json(json::Json{{"error", "unavailable"}}, 503),
                                  Reply::json(ack(false, "completed"))}));
  h.backend.hold("POST", kApi + "/jobs/J1/status");
  auto finishing = h.start(finish_job(h.engine(), job, completed_report("4")));
  ASSERT_TRUE(h.backend.wait_for_api_request("POST", "/jobs/J1/status", 1, 10s));
  clock.advance(1s);
  h.backend.release("POST", kApi + "/jobs/J1/status");
  // From the answer, at 1 s: the first wait of 2 s.
  expect_calls_at(clock, calls, {0s, 2s});
  ASSERT_EQ(finishing.wait_for(10s), std::future_status::ready);
  finishing.get();
}

TEST(FinalReport, DoneIsOnDiskBeforeTheFirstSend) {
  EngineHarness h;
  api::ClaimedJob job = h.job();
  std::string journal_at_send;
  h.backend.on_api("POST", "/jobs/J1/status", [&](const Request&) {
    journal_at_send = read_file(h.journal_file());
    return Reply::json(ack(false, "failed"));
  });
  h.run(finish_job(h.engine(), job, file_corrupt_report()));
  EXPECT_THAT(journal_at_send,
              HasSubstr(R"("phase":{"phase":"done","status":"failed","reported":false})"));
  EXPECT_THAT(journal_at_send, HasSubstr(R"("detail":{"error_code":"file_corrupt"})"));
  EXPECT_THAT(read_file(h.journal_file()), HasSubstr(R"("reported":true)"));
}

// While a job task sends its own final report, a heartbeat leaves it alone: the backend hears
// one final status. Once the task has ended without delivering it, the heartbeat sends it.
TEST(FinalReport, AHeartbeatLeavesARunningJobsReportToItsTask) {
  EngineHarness h;
  h.backend.on_api("POST", "/heartbeat",
                   Reply::json({{"queued", 0}, {"cancel_job_ids", json::Json::array()}}));
  h.backend.hold("POST", kApi + "/jobs/J1/status");
  auto engine = h.engine();
  ASSERT_TRUE(reserve_job(*engine, "J1"));
  const api::ClaimedJob job = h.job();  // outlives the report, which borrows it
  auto finishing =
      boost::asio::co_spawn(h.runtime.executor(), finish_job(engine, job, completed_report("7")),
                            boost::asio::use_future);
  ASSERT_TRUE(h.backend.wait_for_api_request("POST", "/jobs/J1/status", 1, 5000ms));

  auto beat =
      boost::asio::co_spawn(h.runtime.executor(), run_heartbeat(engine), boost::asio::use_future);
  const bool beat_ended = beat.wait_for(5s) == std::future_status::ready;
  h.backend.release("POST", kApi + "/jobs/J1/status");
  EXPECT_TRUE(beat_ended) << "the heartbeat waited on a report of its own";
  ASSERT_EQ(finishing.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(beat.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(h.reports().size(), 1u) << "one final status";
  EXPECT_EQ(h.journal_entry("J1")->phase, Phase::done("completed", true));

  // A report owed for a job without a running task is still the heartbeat's to send.
  (void)h.run(change_journal(*engine, [](Journal& j) {
    j.apply_upsert("J2", "tok-J2", "Office", Phase::done("failed"), json::Json::object());
  }));
  h.run(run_heartbeat(engine));
  EXPECT_EQ(h.reports("J2").size(), 1u);
}

// A halt while a final report is out waits for the backend's answer and marks the entry: the
// engine that takes over does not send it again.
TEST(FinalReport, AHaltWaitsForTheReportUnderWay) {
  EngineHarness h;
  h.backend.on_api("POST", "/heartbeat",
                   Reply::json({{"queued", 0}, {"cancel_job_ids", json::Json::array()}}));
  h.backend.hold("POST", kApi + "/jobs/J1/status");
  auto engine = h.engine();
  const api::ClaimedJob job = h.job();  // outlives the report, which borrows it
  auto halt = engine->halt;
  auto finishing = boost::asio::co_spawn(
      h.runtime.executor(), async::until_set(halt, finish_job(engine, job, completed_report("7"))),
      boost::asio::use_future);
  ASSERT_TRUE(h.backend.wait_for_api_request("POST", "/jobs/J1/status", 1, 5000ms));
  halt->set();
  // A check a slow machine can only pass wrongly: the halt has that long to cut the report off.
  EXPECT_NE(finishing.wait_for(100ms), std::future_status::ready) << "cut off under way";
  h.backend.release("POST", kApi + "/jobs/J1/status");
  ASSERT_EQ(finishing.wait_for(10s), std::future_status::ready);
  finishing.get();
  engine.reset();

  h.run(run_heartbeat(h.successor()));
  EXPECT_EQ(h.reports().size(), 1u) << "one final status";
  EXPECT_EQ(h.journal_entry("J1")->phase, Phase::done("completed", true));
}

}  // namespace
}  // namespace tavrel::engine::test
