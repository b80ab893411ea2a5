// An engine halted because its account stops for good (its slot replaced, unpaired, revoked):
// the loop and every job task leave their waits at once, each job's journal phase stays as it
// was, nothing more is reported, and the engine that takes over resumes each job from there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "engine/engine_loop.hpp"
#include "engine/job_pipeline.hpp"
#include "engine/journal/journal.hpp"
#include "engine/journal/write_hold.hpp"
#include "engine_harness.hpp"
#include "wait_until.hpp"

namespace tavrel::engine::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Well below the 5 seconds a successor may wait, and far above what a halt takes.
constexpr auto kHaltBound = 2s;

std::future<void> spawn(EngineHarness& h, async::Task<void> task) {
  return boost::asio::co_spawn(h.runtime.executor(), std::move(task), boost::asio::use_future);
}

std::vector<std::string> report_statuses(const EngineHarness& h) {
  std::vector<std::string> out;
  for (const auto& [status, detail] : h.reports()) out.push_back(status);
  return out;
}

// From the start of the "submitting" write until "submitted" is on disk a halt does not cut in:
// the job is printed once and "submitted", and the successor watches it to "completed". Cut
// in between, the journal would keep "submitting" and the successor would report "uncertain"
// for a job printed once, or for one never printed.
TEST(Handover, AHaltedJobTaskLeavesItsWaitAndTheSuccessorResumesIt) {
  struct Case {
    const char* moment;
    const char* phase_after_halt;
    bool printed_before_the_successor;
  };
  for (const Case c :
       {Case{"download", "claimed", false}, Case{"confirmation", "claimed", false},
        Case{"submitting write", "submitted", true}, Case{"print", "submitted", true},
        Case{"spooler watch", "submitted", true}}) {
    SCOPED_TRACE(c.moment);
    EngineHarness h;
    api::ClaimedJob job = h.job();
    const std::string moment = c.moment;
    std::optional<test_hooks::JournalWriteHold> write_hold;
    if (moment == "submitting write") {
      // The confirmation is held until the "claimed" write is behind, so that the write held is
      // the "submitting" one.
      h.backend.hold("POST", kApi + "/jobs/J1/status");
      h.printers->script_print(std::string("55"));
      h.printers->script_status("55", {printing::OsJobStatus{printing::OsJobStatus::Spooling{}}});
    } else if (moment == "print") {
      h.printers->script_print(std::string("55"), FakePrintBackend::Hold::Yes);
      h.printers->script_status("55", {printing::OsJobStatus{printing::OsJobStatus::Spooling{}}});
    } else if (moment == "download") {
      auto stalled = h.backend.serve_file(
          "/files/stalled.pdf", tavrel::test::FileSpec::of("%PDF-1.7 test job").stalled_after(4));
      job.download_url = stalled.url;
    } else if (moment == "confirmation") {
      h.backend.hold("POST", kApi + "/jobs/J1/status");
    } else {
      h.printers->script_print(std::string("55"));
      h.printers->script_status("55", {printing::OsJobStatus{printing::OsJobStatus::Spooling{}}});
    }
    auto engine = h.engine();
    auto running = spawn(h, run_job_task(engine, job));
    if (moment == "download") {
      ASSERT_TRUE(h.backend.wait_for_request("GET", "/files/stalled.pdf", 1, 5000ms));
    } else if (moment == "confirmation") {
      ASSERT_TRUE(h.backend.wait_for_api_request("POST", "/jobs/J1/status", 1, 5000ms));
    } else if (moment == "submitting write") {
      ASSERT_TRUE(h.backend.wait_for_api_request("POST", "/jobs/J1/status", 1, 5000ms));
      write_hold.emplace();
      h.backend.release("POST", kApi + "/jobs/J1/status");
      ASSERT_TRUE(write_hold->wait_until_held(5000ms));
    } else if (moment == "print") {
      ASSERT_TRUE(h.printers->wait_for_prints(1, 5000ms));
    } else {
      ASSERT_TRUE(h.printers->wait_for_status_calls(2, 5000ms));
    }

    engine->halt->set();
    // The slow step returns after the halt. A check a slow machine can only pass wrongly: the
    // halt has that long to cut in before "submitted".
    if (moment == "submitting write" || moment == "print") {
      EXPECT_NE(running.wait_for(100ms), std::future_status::ready) << "cut in before submitted";
      if (write_hold) write_hold->release();
      h.printers->release_prints();
    }
    ASSERT_EQ(running.wait_for(kHaltBound), std::future_status::ready);
    running.get();
    if (moment == "confirmation") h.backend.release("POST", kApi + "/jobs/J1/status");
    EXPECT_EQ(std::string(journal_phase(*engine, "J1").value_or(Phase::claimed()).tag()),
              c.phase_after_halt);
    // Nothing reported for the abandoned job beyond what was under way, nothing released, and
    // the task cleaned up as after any run.
    EXPECT_THAT(h.backend.api_requests("POST", "/jobs/J1/release"), IsEmpty());
    const auto before = report_statuses(h);
    EXPECT_TRUE(before.empty() || before == std::vector<std::string>{"sending"});
    // A download's file work may still run when the task ends; what it made goes all the same.
    EXPECT_TRUE(tavrel::test::wait_until(
        [&] { return !std::filesystem::exists(h.spool_file("J1")); }, 5000ms))
        << "the job's spool file stayed behind";
    EXPECT_FALSE(is_job_active(*engine, "J1"));
    EXPECT_EQ(engine->status().last_error, std::nullopt);
    const std::size_t prints_before = h.printers->prints().size();
    engine.reset();

    // The successor reads the journal from the file and resumes the job from its phase.
    h.printers->script_status("55", {printing::OsJobStatus{printing::OsJobStatus::Completed{}}});
    h.backend.on_api("POST", "/jobs/J1/status", Reply::json(ack()));
    job.download_url = h.job().download_url;
    h.run(run_job_task(h.successor(), job));
    EXPECT_EQ(h.printers->prints().size(), 1u) << "printed once in all";
    EXPECT_EQ(prints_before, c.printed_before_the_successor ? 1u : 0u);
    const auto after = report_statuses(h);
    EXPECT_EQ(std::count(after.begin(), after.end(), "completed"), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), "uncertain"), 0);
    EXPECT_EQ(after.back(), "completed");
  }
}

TEST(Handover, AHaltedLoopEndsInTheMiddleOfAStep) {
  EngineHarness h;
  h.backend.hold("POST", kApi + "/heartbeat");  // the start-up reconciliation's first step
  auto [tx, rx] = make_signal_channel();
  auto engine = h.engine();
  auto ended = boost::asio::co_spawn(h.runtime.executor(), run_engine(engine, std::move(rx)),
                                     boost::asio::use_future);
  ASSERT_TRUE(h.backend.wait_for_api_request("POST", "/heartbeat", 1, 5000ms));
  engine->halt->set();
  ASSERT_EQ(ended.wait_for(kHaltBound), std::future_status::ready);
  EXPECT_FALSE(ended.get());
  // The loop let go of its channel.
  EXPECT_TRUE(tx.try_send(EngineSignal{EngineSignal::Stop{}}) == async::TrySend::Closed);
  h.backend.release("POST", kApi + "/heartbeat");
}

TEST(Handover, AStopHaltsTheJobTasksAndAShutdownLetsThemFinish) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "Shutdown" : "Stop");
    EngineHarness h;
    h.backend.on_api("GET", "/jobs/inflight", Reply::json(json::Json::array()));
    h.printers->script_print(std::string("61"));
    // Under a Stop the job must still be spooling when the halt comes, however late the loop
    // takes the signal: it completes only after 30 s of polls. Under a Shutdown it completes
    // after a few.
    std::vector<Result<printing::OsJobStatus>> answers(
        shutdown ? 30 : 3000, printing::OsJobStatus{printing::OsJobStatus::Spooling{}});
    answers.push_back(printing::OsJobStatus{printing::OsJobStatus::Completed{}});
    h.printers->script_status("61", answers);
    auto [tx, rx] = make_signal_channel();
    auto engine = h.engine();
    auto ended = boost::asio::co_spawn(h.runtime.executor(), run_engine(engine, std::move(rx)),
                                       boost::asio::use_future);
    auto job = spawn(h, run_job_task(engine, h.job()));
    ASSERT_TRUE(h.printers->wait_for_status_calls(1, 5000ms));
    EngineSignal end =
        shutdown ? EngineSignal{EngineSignal::Shutdown{}} : EngineSignal{EngineSignal::Stop{}};
    ASSERT_EQ(tx.try_send(std::move(end)), async::TrySend::Ok);
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(job.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(engine->halt->is_set(), !shutdown);
    EXPECT_EQ(std::string(journal_phase(*engine, "J1")->tag()), shutdown ? "done" : "submitted");
    if (shutdown) {
      EXPECT_EQ(report_statuses(h).back(), "completed");
    }
  }
}

}  // namespace
}  // namespace tavrel::engine::test
