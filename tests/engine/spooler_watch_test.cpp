// The spooler watch as scripts of back-end answers: progress, the lost-job grace and cancels.

#include "engine/spooler_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "engine_harness.hpp"

namespace tavrel::engine::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

printing::OsJobStatus spooling() {
  return {printing::OsJobStatus::Spooling{}};
}
// The first count is the pages printed, the second the total. An empty count reaches the report as
// JSON null, not as 0 and not as a missing key.
printing::OsJobStatus printing(std::optional<std::uint32_t> p, std::optional<std::uint32_t> t) {
  return {printing::OsJobStatus::Printing{p, t}};
}
printing::OsJobStatus completed() {
  return {printing::OsJobStatus::Completed{}};
}
printing::OsJobStatus deleted() {
  return {printing::OsJobStatus::Deleted{}};
}
printing::OsJobStatus not_found() {
  return {printing::OsJobStatus::NotFound{}};
}

// Joins each status and its detail into one string, so that a single ElementsAre checks the
// number, the order and the exact content of the reports. The expected texts therefore depend on
// the key order json::write gives, for example error_code before os_job_id.
std::vector<std::string> report_texts(const EngineHarness& h) {
  std::vector<std::string> out;
  for (const auto& [status, detail] : h.reports())
    out.push_back(status + " " + json::write(detail));
  return out;
}

// Blocks until the watch has ended. A test that has to act during the watch must start its thread
// first, or use h.start as the lost-job test does. The id has to be the one the answers were
// scripted for, "7" throughout.
Status watch(EngineHarness& h, const api::ClaimedJob& job, const std::string& os_job_id = "7") {
  return h.run(watch_job(h.engine(), job, os_job_id));
}

// Six answers make four reports. The first pair is sent although both counts are unknown, because
// nothing was sent before it; its repeat is silent, (1,5) is sent once, then (2,5), and the final
// report carries no page counts.
TEST(SpoolerWatch, ProgressIsReportedOnlyWhenThePairChanges) {
  EngineHarness h;
  api::ClaimedJob job = h.job();
  h.printers->script_status(
      "7", {printing(std::nullopt, std::nullopt), printing(std::nullopt, std::nullopt),
            printing(1, 5), printing(1, 5), printing(2, 5), completed()});
  ASSERT_TRUE(watch(h, job).ok());
  EXPECT_THAT(report_texts(h),
              ElementsAre(R"(printing {"os_job_id":"7","pages_printed":null,"pages_total":null})",
                          R"(printing {"os_job_id":"7","pages_printed":1,"pages_total":5})",
                          R"(printing {"os_job_id":"7","pages_printed":2,"pages_total":5})",
                          R"(completed {"os_job_id":"7"})"));
}

TEST(SpoolerWatch, FailedProgressIsSentAgainAndFirstCompletedSendsNoProgress) {
  EngineHarness h;
  api::ClaimedJob job = h.job();
  h.backend.on_api(
      "POST", "/jobs/J1/status",
      std::vector<Reply>{Reply::json(json::Json{{"error", "down"}}, 503), Reply::json(ack())});
  // The pair never changes, so only the failed send explains a second progress report: the first
  // answer's report gets the 503, the second answer sends the same pair again and is acknowledged,
  // and the third stays silent.
  h.printers->script_status("7", {printing(1, 2), printing(1, 2), printing(1, 2), completed()});
  ASSERT_TRUE(watch(h, job).ok());
  EXPECT_THAT(report_texts(h),
              ElementsAre(R"(printing {"os_job_id":"7","pages_printed":1,"pages_total":2})",
                          R"(printing {"os_job_id":"7","pages_printed":1,"pages_total":2})",
                          R"(completed {"os_job_id":"7"})"));

  // With Completed as the very first answer the watch must not make up a progress report to go
  // before the final one.
  EngineHarness first_completed;
  first_completed.printers->script_status("7", {completed()});
  ASSERT_TRUE(watch(first_completed, first_completed.job()).ok());
  EXPECT_THAT(report_texts(first_completed), ElementsAre(R"(completed {"os_job_id":"7"})"));
}

TEST(SpoolerWatch, InterfacePhaseFollowsTheSpooler) {
  EngineHarness h;
  api::ClaimedJob job = h.job();
  // Queries 1 to 15 answer Spooling, 16 to 30 Printing, and the 31st ends the watch. The observer
  // looks after queries 3 and 20, so at least ten more queries lie between each look and the next
  // change of phase.
  std::vector<Result<printing::OsJobStatus>> answers(15, spooling());
  for (int i = 0; i < 15; ++i) answers.push_back(printing(1, 1));
  answers.push_back(completed());
  h.printers->script_status("7", answers);
  auto engine = h.engine();
  std::vector<std::string> phases;
  // Started before the watch, which blocks this thread. Only the observer writes phases, and the
  // test reads it after the join, so it needs no lock.
  std::thread observer([&] {
    for (std::size_t calls : {3u, 20u}) {
      if (!h.printers->wait_for_status_calls(calls, 5000ms)) return;
      auto jobs = engine->status().active_jobs;
      // An empty job list is noted as "", so a job missing from the status shows up as a mismatch
      // instead of an access past the end.
      phases.push_back(jobs.empty() ? "" : jobs[0].phase);
    }
  });
  ASSERT_TRUE(watch(h, job).ok());
  observer.join();
  EXPECT_THAT(phases, ElementsAre("sending", "printing"));
}

// On the program's timings: a query every 2 seconds, and a grace of 90 seconds that starts at
// the first not-found answer of a run.
TEST(SpoolerWatch, LostJobEndsUncertainAfterGraceWhichAnyOtherAnswerResets) {
  // Declared before the harness, so that it is destroyed after it and the paused time outlasts
  // everything that waits on it.
  async::test_clock::PausedClock clock;
  const auto t0 = clock.now();
  EngineHarness h(real_timings());
  api::ClaimedJob job = h.job();
  CallLog reports;
  h.backend.on_api("POST", "/jobs/J1/status", reports.handler({Reply::json(ack())}));
  // Not found at 0 to 14 s, Spooling at 16 s, then a query error (counted as not found) at
  // 18 s, where the grace starts anew, and not found for good.
  std::vector<Result<printing::OsJobStatus>> answers(8, not_found());
  answers.push_back(spooling());
  answers.push_back(Fail("printer cannot be opened"));
  // The last scripted answer also serves every later query: 11 answers are listed, yet 55 queries
  // are made.
  answers.push_back(not_found());
  h.printers->script_status("7", answers);

  // Started without waiting for it, because this thread has to move the clock while the watch
  // runs.
  auto watching = h.start(watch_job(h.engine(), job, "7"));
  // Before the clock moves to a given time, all earlier queries must have been made: one before 2
  // s, 54 before 108 s. The move to 108 s brings query 55, which ends the watch.
  for (auto at = 2s; at <= 18s + 90s; at += 2s) {
    ASSERT_TRUE(h.printers->wait_for_status_calls(static_cast<std::size_t>(at / 2s), 10s))
        << "query at " << at.count();
    EXPECT_THAT(reports.times(), IsEmpty()) << "ended early, before the query at " << at.count();
    // The clock may move only once the watch sleeps until exactly this time. Moved sooner, the
    // watch would count its next wait from the later time and the 2-second grid would shift.
    ASSERT_TRUE(clock.wait_for_deadline(t0 + at)) << clock.describe_deadlines(t0);
    clock.advance_to(t0 + at);
  }
  ASSERT_EQ(watching.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(watching.get().ok());

  EXPECT_THAT(report_texts(h),
              ElementsAre(R"(uncertain {"error_code":"os_job_lost","os_job_id":"7"})"));
  ASSERT_THAT(reports.times(), SizeIs(1));
  // 18 s plus 90 s. Without the reset by Spooling the watch would end at 90 s; if the query error
  // did not count as not found, the grace would start at 20 s and end at 110 s.
  EXPECT_EQ((reports.times()[0] - t0) / 1s, 108) << "the grace is counted from 18 s";
  EXPECT_EQ(h.printers->status_calls().size(), 55u);
}

TEST(SpoolerWatch, CancelOutcomes) {
  struct Case {
    const char* name;
    std::vector<Result<printing::OsJobStatus>> answers;
    bool cancel_before_watch;
    bool cancel_after_first_answer;
    Status cancel_result;
    std::string want;
    // A failed cancel is tried again for each query, the last one included, so three answers give
    // three calls and two give two. After a cancel that succeeds there is no further call.
    std::size_t want_cancel_calls;
  };
  // The code of a deleted job depends on whether a cancel succeeded, not on whether one was
  // requested: with "access denied" every time, the deletion is put down to someone at the
  // computer. A job that completes in spite of the request is reported as completed.
  const Case cases[] = {
      {"cancel while spooling",
       {spooling(), deleted()},
       true,
       false,
       Status{},
       R"(cancelled {"error_code":"cancelled_by_user","os_job_id":"7"})",
       1},
      {"cancel after printing seen",
       {printing(1, 3), deleted()},
       false,
       true,
       Status{},
       R"(cancelled {"error_code":"cancelled_after_start","os_job_id":"7"})",
       1},
      {"deleted at the computer",
       {spooling(), deleted()},
       false,
       false,
       Status{},
       R"(cancelled {"error_code":"cancelled_on_computer","os_job_id":"7"})",
       0},
      {"every cancel fails, then deleted",
       {spooling(), spooling(), deleted()},
       true,
       false,
       Fail("access denied"),
       R"(cancelled {"error_code":"cancelled_on_computer","os_job_id":"7"})",
       3},
      {"every cancel fails, then completed",
       {spooling(), completed()},
       true,
       false,
       Fail("access denied"),
       R"(completed {"os_job_id":"7"})",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // After printing was seen the clock stands still: only the cancel's wake-up can end the
    // watch's wait for its next poll. First, so that it goes last.
    std::optional<async::test_clock::PausedClock> held;
    // The other cases need a running clock, since nothing here moves a held one and their next
    // query comes when the poll interval is over.
    if (c.cancel_after_first_answer) held.emplace();
    EngineHarness h;
    api::ClaimedJob job = h.job();
    h.printers->script_status("7", c.answers);
    h.printers->script_cancel(c.cancel_result);
    auto engine = h.engine();
    if (c.cancel_before_watch) request_cancel(*engine, job.id);
    // The thread is started in every case and does nothing in most, so the join below needs no
    // condition.
    std::thread canceller([&] {
      if (c.cancel_after_first_answer && h.printers->wait_for_status_calls(1, 5000ms)) {
        request_cancel(*engine, job.id);
      }
    });
    ASSERT_TRUE(watch(h, job).ok());
    canceller.join();
    auto reports = report_texts(h);
    ASSERT_FALSE(reports.empty());
    // Only the last report is compared, because a Printing answer puts a progress report before
    // it.
    EXPECT_EQ(reports.back(), c.want);
    EXPECT_EQ(h.printers->cancels().size(), c.want_cancel_calls);
    for (const auto& call : h.printers->cancels()) {
      EXPECT_EQ(call, (FakePrintBackend::JobCall{"Office", "7"}));
    }
  }
}

TEST(SpoolerWatch, RetriedCancelAfterPrintingSeenCountsAsAfterStart) {
  EngineHarness h;
  api::ClaimedJob job = h.job();
  // The second Printing answer leaves room for the fixer: cancels begin to succeed after query 2,
  // and one of the tries before query 4 must get through for the deletion to count as ours.
  h.printers->script_status("7", {spooling(), printing(1, 2), printing(1, 2), deleted()});
  auto engine = h.engine();
  h.printers->script_cancel(Fail("busy"));
  request_cancel(*engine, job.id);
  std::thread fixer([&] {
    // The first attempt (before any Printing) fails; later ones succeed.
    if (h.printers->wait_for_status_calls(2, 5000ms)) h.printers->script_cancel(Status{});
  });
  ASSERT_TRUE(watch(h, job).ok());
  fixer.join();
  EXPECT_EQ(report_texts(h).back(),
            R"(cancelled {"error_code":"cancelled_after_start","os_job_id":"7"})");
}

// The clock stands still: only the wake-ups can end the watch's waits.
TEST(SpoolerWatch, CancelForAnotherJobWakesTheWatchWithoutEffect) {
  async::test_clock::PausedClock clock;
  const auto t0 = clock.now();
  EngineHarness h(real_timings());
  api::ClaimedJob job = h.job();
  h.printers->script_status("7", {spooling(), spooling(), completed()});
  // One deadline serves both rounds: the clock never moves, so each new wait of the watch ends at
  // the same time, one poll interval after t0.
  auto engine = h.engine();
  // Each cancel comes while the watch sleeps until its next query.
  const auto next_query = t0 + real_timings().spooler_poll_interval;
  std::atomic<int> woken_asleep{0};
  std::thread other([&] {
    for (std::size_t calls : {1u, 2u}) {
      if (!h.printers->wait_for_status_calls(calls, 5000ms)) return;
      // Waiting for the deadline shows that the watch is asleep when the cancel comes. A cancel
      // sent earlier would prove nothing about waking it.
      if (clock.wait_for_deadline(next_query)) ++woken_asleep;
      request_cancel(*engine, "J2");
    }
  });
  ASSERT_TRUE(watch(h, job).ok());
  other.join();
  EXPECT_EQ(woken_asleep, 2) << clock.describe_deadlines(t0);
  EXPECT_THAT(h.printers->cancels(), IsEmpty());
  EXPECT_THAT(report_texts(h), ElementsAre(R"(completed {"os_job_id":"7"})"));
}

TEST(SpoolerWatch, Decisions) {
  // No earlier pair counts as a change even when both counts are unknown; this is why a watch
  // reports its first Printing answer. Unknown and 0 also differ, as the third check shows.
  EXPECT_TRUE(progress_changed(std::nullopt, {}));
  EXPECT_FALSE(progress_changed(PageProgress{}, PageProgress{}));
  EXPECT_TRUE(progress_changed(PageProgress{std::nullopt, 5}, PageProgress{0, 5}));
  EXPECT_EQ(deleted_cancel_code(false, true), "cancelled_on_computer");
  EXPECT_EQ(deleted_cancel_code(true, false), "cancelled_by_user");
  EXPECT_EQ(deleted_cancel_code(true, true), "cancelled_after_start");
  const auto t0 = Clock::now();
  // The limit is inclusive: 89 s is still within a grace of 90 s, and 90 s ends it.
  EXPECT_FALSE(lost_grace_over(t0, t0 + 89s, 90s));
  EXPECT_TRUE(lost_grace_over(t0, t0 + 90s, 90s));
  EXPECT_FALSE(lost_grace_over(t0, t0 - 5s, 90s)) << "a clock that reads earlier counts as 0";
}

TEST(SpoolerWatch, AnErrorAnswerEndsFailedWithThePrinterError) {
  EngineHarness h;
  h.printers->script_status(
      "7", {spooling(), printing::OsJobStatus{printing::OsJobStatus::Error{"paper jam"}}});
  // The watch itself returns ok although the print failed: an error answer is a normal end, told
  // to the backend with the spooler's own text.
  ASSERT_TRUE(watch(h, h.job()).ok());
  EXPECT_THAT(report_texts(h),
              ElementsAre(R"(failed {"error_code":"printer_error","error_message":"paper jam",)"
                          R"("os_job_id":"7"})"));
}

// A back end whose status query throws, as a crashed spooler connection would.
class ThrowingStatusBackend : public FakePrintBackend {
 public:
  Result<printing::OsJobStatus> job_status(const std::string&, const std::string&) override {
    throw std::runtime_error("spooler crashed");
  }
};

// The query's blocking task failing ends the watch with that error: no report, and the
// journal keeps "submitted" so that a later reconciliation watches the job again.
TEST(SpoolerWatch, AStatusQueryWhoseBlockingTaskFailsEndsTheWatchWithoutAReport) {
  EngineHarness h;
  // Swapped in before the job and the engine are asked for. The new back end gets its printer by
  // hand, as the harness set up only the one it replaces.
  h.printers = std::make_shared<ThrowingStatusBackend>();
  h.printers->set_printers({FakePrintBackend::printer("Office")});
  const api::ClaimedJob job = h.job();
  // Puts "submitted" into the journal first, so that the last check can tell an untouched entry
  // from one the failed watch changed.
  ASSERT_TRUE(
      h.run(record_phase(*h.engine(), job, Phase::submitted("7"), json::Json::object())).ok());
  Status watched = watch(h, job);
  ASSERT_FALSE(watched.ok());
  EXPECT_THAT(watched.error().message(), ::testing::HasSubstr("spooler crashed"));
  EXPECT_THAT(report_texts(h), IsEmpty());
  EXPECT_EQ(journal_phase(*h.engine(), "J1"), Phase::submitted("7"));
}

}  // namespace
}  // namespace tavrel::engine::test
