// The engine record's shared operations and the claim step's limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/outside_id.hpp"
#include "engine/claim.hpp"
#include "engine/heartbeat.hpp"
#include "engine/job_pipeline.hpp"
#include "engine/journal/write_hold.hpp"
#include "engine_harness.hpp"
#include "wait_until.hpp"

namespace tavrel::engine::test {
namespace {

// The claim's answer handing out `j`, as the service words it.
Reply claim_reply(const api::ClaimedJob& j) {
  return Reply::json(json::Json{{"job",
                                 {{"id", j.id},
                                  {"claim_token", j.claim_token},
                                  {"status", "claimed"},
                                  {"printer_system_name", "Office"},
                                  {"copies", 1},
                                  {"page_count", 1},
                                  {"options", json::Json::object()},
                                  {"download_url", *j.download_url}}}});
}

using ::testing::ElementsAre;

std::vector<std::string> lines(const AccountStatus& s) {
  std::vector<std::string> out;
  for (const auto& j : s.active_jobs) out.push_back(j.id + ":" + j.phase);
  return out;
}

TEST(EngineRecord, ActiveJobLinesMoveToTheEndAndEmptyPhaseRemoves) {
  EngineHarness h;
  auto e = h.engine();
  api::ClaimedJob a = h.job("A"), b = h.job("B");
  b.printer_system_name.reset();
  set_active_job(*e, a, "transferring");
  set_active_job(*e, b, "transferring");
  set_active_job(*e, a, "sending");
  EXPECT_THAT(lines(e->status()), ElementsAre("B:transferring", "A:sending"));
  EXPECT_EQ(e->status().active_jobs[0].printer, "");
  EXPECT_EQ(e->status().active_jobs[1].title, "Doc A");
  set_active_job(*e, a, "");
  EXPECT_THAT(lines(e->status()), ElementsAre("B:transferring"));
}

TEST(EngineRecord, EveryStatusChangeIsPublishedEvenWhenEqual) {
  EngineHarness h;
  auto e = h.engine();
  auto rx = e->subscribe_status();
  EXPECT_FALSE(rx.has_changed());
  mark_revoked(*e);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_FALSE(rx.borrow_and_mark().connected);
  EXPECT_FALSE(rx.has_changed());
  set_last_error(*e, std::nullopt);
  EXPECT_TRUE(rx.has_changed());
}

TEST(EngineRecord, CancelRequestsAreKeptOnceAndWakeEveryWatcher) {
  EngineHarness h;
  auto e = h.engine();
  auto ticket = e->cancel_notification.ticket();
  request_cancel(*e, "J9");
  request_cancel(*e, "J9");
  EXPECT_EQ(e->cancel_marks.lock()->size(), 1u);
  EXPECT_TRUE(is_cancel_requested(*e, "J9"));
  EXPECT_FALSE(is_cancel_requested(*e, "J1"));
  EXPECT_TRUE(h.run(e->cancel_notification.wait_for(ticket, 1s)));
}

TEST(ClaimJobs, StopsAtTheLimitCountingJobsStartedThisVeryStep) {
  EngineHarness h;
  std::vector<Reply> claims;
  for (int i = 1; i <= 6; ++i) {
    api::ClaimedJob j = h.job("C" + std::to_string(i));
    h.backend.on_api("POST", "/jobs/" + j.id + "/status", Reply::json(ack()));
    claims.push_back(claim_reply(j));
    h.printers->script_print(std::string("9" + std::to_string(i)), FakePrintBackend::Hold::Yes);
  }
  h.backend.on_api("POST", "/jobs/claim", claims);
  auto e = h.engine();

  h.run(claim_jobs(e));
  EXPECT_EQ(h.backend.api_requests("POST", "/jobs/claim").size(), 4u);
  EXPECT_EQ(active_job_count(*e), 4u);

  ASSERT_TRUE(h.printers->wait_for_prints(4, 5000ms));
  h.printers->release_prints();
  tavrel::test::wait_until([&] { return active_job_count(*e) == 0; }, 5s);
  EXPECT_EQ(active_job_count(*e), 0u);
  EXPECT_TRUE(e->wake_signal.try_take());
}

TEST(ClaimJobs, NoJobFailureAndRevoked) {
  struct Case {
    const char* name;
    Reply reply;
    bool revoked;
  };
  const Case cases[] = {
      {"no job", Reply::json(json::Json{{"job", nullptr}}), false},
      {"500", Reply::json(json::Json{{"error", "boom"}}, 500), false},
      {"401", Reply::json(json::Json{{"error", "x"}}, 401), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    h.backend.on_api("POST", "/jobs/claim", c.reply);
    h.run(claim_jobs(h.engine()));
    EXPECT_EQ(h.backend.api_requests("POST", "/jobs/claim").size(), 1u);
    EXPECT_EQ(h.engine()->revoked_signal.try_take(), c.revoked);
    EXPECT_EQ(h.engine()->status().last_error, std::nullopt);
  }
}

TEST(EngineRecord, SpoolNamesOfActiveJobsNeverMeet) {
  struct Case {
    const char* id;
    std::set<std::string> taken;
    const char* name;
  };
  const Case cases[] = {
      {"J1", {}, "job-J1.pdf"},
      {"J.1", {"job-J1.pdf"}, "job-J1_2.pdf"},
      {"J_1", {"job-J1.pdf", "job-J1_2.pdf"}, "job-J1_3.pdf"},
      {"J1-2", {"job-J1_2.pdf"}, "job-J1-2.pdf"},  // a plain name never has '_'
      {"ü", {}, "job-.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(pick_spool_name(c.id, c.taken), c.name);
  }
}

// A heartbeat can list any number of ids: an unknown id is still marked (its claim may be on
// the way), but the marks stay bounded and an old mark of an id no job has goes, while the
// mark of a running job stays whatever its age.
TEST(EngineRecord, CancelMarksAreBoundedInNumberAndAge) {
  async::test_clock::PausedClock clock;
  const auto t0 = clock.now();
  EngineHarness h(real_timings());
  const auto lifetime = h.engine()->timings.cancel_mark_lifetime;
  json::Json ids = json::Json::array();
  for (int i = 0; i < 20'000; ++i) ids.push_back("X" + std::to_string(i));
  h.backend.on_api("POST", "/heartbeat",
                   Reply::json(json::Json{{"queued", 0}, {"cancel_job_ids", ids}}));
  auto e = h.engine();
  ASSERT_TRUE(reserve_job(*e, "RUNNING"));
  request_cancel(*e, "RUNNING");
  h.run(run_heartbeat(e));
  EXPECT_EQ(h.backend.api_requests("POST", "/heartbeat").size(), 1u);
  EXPECT_LE(e->cancel_marks.lock()->size(), kMaxCancelMarks);
  EXPECT_TRUE(is_cancel_requested(*e, "RUNNING"));
  EXPECT_TRUE(is_cancel_requested(*e, "X19999"));  // the newest are kept

  // A mark as old as its lifetime stays; one a moment older goes at the next job start.
  clock.advance_to(t0 + lifetime);
  request_cancel(*e, "LATE");             // unknown, recorded as before
  ASSERT_TRUE(reserve_job(*e, "OTHER"));  // a job start drops the expired marks
  EXPECT_TRUE(is_cancel_requested(*e, "X19999"));
  clock.advance_to(t0 + lifetime + 1ns);
  ASSERT_TRUE(reserve_job(*e, "OTHER2"));
  EXPECT_EQ(e->cancel_marks.lock()->size(), 2u);
  EXPECT_TRUE(is_cancel_requested(*e, "RUNNING"));
  EXPECT_TRUE(is_cancel_requested(*e, "LATE"));

  // A job that starts long after a cancel of its id is not met by that mark.
  clock.advance_to(t0 + 2 * lifetime + 1ns);
  ASSERT_TRUE(reserve_job(*e, "LATE"));
  EXPECT_FALSE(is_cancel_requested(*e, "LATE"));
  EXPECT_TRUE(is_cancel_requested(*e, "RUNNING"));
}

std::size_t mark_bytes(Engine& e) {
  std::size_t bytes = 0;
  for (const auto& [id, at] : *e.cancel_marks.lock()) bytes += id.size();
  return bytes;
}

// A flood of cancels naming ids of a MiB each, from heartbeats and from the realtime channel,
// leaves the marks as they were, and a short id among them is still marked. Each reply is
// refused with one WARN that gives the count, never an id.
TEST(EngineRecord, CancelMarksStayBoundedInBytesUnderAFloodOfHugeIds) {
  EngineHarness h;
  auto e = h.engine();
  log::Capture capture;
  const std::size_t before = mark_bytes(*e);
  const std::string huge(1u << 20, 'h');
  json::Json ids = json::Json::array({huge + "1", "J-short", huge + "2", huge + "3"});
  h.backend.on_api("POST", "/heartbeat",
                   Reply::json(json::Json{{"queued", 0}, {"cancel_job_ids", ids}}));
  for (int i = 0; i < 3; ++i) h.run(run_heartbeat(e));
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(request_cancel(*e, huge + std::to_string(i)));
  EXPECT_TRUE(request_cancel(*e, std::string(kMaxOutsideIdBytes, 'j')));

  EXPECT_EQ(mark_bytes(*e) - before, std::string("J-short").size() + kMaxOutsideIdBytes);
  EXPECT_TRUE(is_cancel_requested(*e, "J-short"));
  EXPECT_FALSE(is_cancel_requested(*e, huge + "1"));
  EXPECT_EQ(capture.lines("WARN", log::kEngine),
            std::vector<std::string>(3,
                                     "WARN tavrel_core::engine: heartbeat: 3 cancel ids "
                                     "refused (longer than " +
                                         std::to_string(kMaxOutsideIdBytes) + " bytes)"));
}

// One heartbeat reply naming fifteen thousand over-long ids gives one WARN line, not one per id.
TEST(EngineRecord, AReplyOfManyRefusedIdsGivesOneWarning) {
  EngineHarness h;
  auto e = h.engine();
  json::Json ids = json::Json::array();
  for (int i = 0; i < 15000; ++i) ids.push_back(std::string(kMaxOutsideIdBytes + 1, 'a'));
  h.backend.on_api("POST", "/heartbeat",
                   Reply::json(json::Json{{"queued", 0}, {"cancel_job_ids", ids}}));
  log::Capture capture;
  h.run(run_heartbeat(e));
  EXPECT_EQ(capture.lines("WARN", log::kEngine).size(), 1u);
  EXPECT_TRUE(e->cancel_marks.lock()->empty());
}

// A claimed job with an over-long id, printer name or claim token is neither started nor
// journalled; the claim step ends there with one WARN.
TEST(ClaimJobs, AJobWithAnOverlongIdPrinterNameOrTokenIsRefused) {
  struct Case {
    const char* name;
    std::string id;
    std::string printer;
    std::string token;
    std::string warning;
  };
  const std::string at_most = " refused (at most " + std::to_string(kMaxOutsideIdBytes) + ")";
  const std::size_t over = kMaxOutsideIdBytes + 1;
  const Case cases[] = {
      {"id", std::string(300, 'j'), "Office", "tok", "job id of 300 bytes" + at_most},
      {"printer", "J1", std::string(over, 'p'), "tok",
       "printer name of " + std::to_string(over) + " bytes" + at_most},
      {"token", "J1", "Office", std::string(kMaxClaimTokenBytes + 1, 't'),
       "claim token of " + std::to_string(kMaxClaimTokenBytes + 1) + " bytes refused (at most " +
           std::to_string(kMaxClaimTokenBytes) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    api::ClaimedJob j = h.job("J1");
    j.id = c.id;
    j.claim_token = c.token;
    json::Json reply = json::Json::parse(claim_reply(j).body);
    reply["job"]["printer_system_name"] = c.printer;
    h.backend.on_api("POST", "/jobs/claim", Reply::json(reply));
    log::Capture capture;
    h.run(claim_jobs(h.engine()));
    EXPECT_EQ(h.backend.api_requests("POST", "/jobs/claim").size(), 1u);
    EXPECT_EQ(active_job_count(*h.engine()), 0u);
    EXPECT_TRUE(h.engine()->journal.lock()->entries().empty());
    EXPECT_EQ(
        capture.lines("WARN", log::kEngine),
        std::vector<std::string>{"WARN tavrel_core::engine: claimed job refused: " + c.warning});
  }
}

// A job whose id and claim token are of the longest accepted lengths is claimed, downloaded
// into its spool file, printed and reported, and its journal reads back: every file name built
// from an id fits the file system.
TEST(ClaimJobs, TheLongestAcceptedIdAndTokenPrintEndToEnd) {
  EngineHarness h;
  api::ClaimedJob j = h.job(std::string(kMaxOutsideIdBytes - 1, 'a') + "-");
  j.claim_token = std::string(kMaxClaimTokenBytes, 'k');
  h.backend.on_api("POST", "/jobs/claim",
                   std::vector<Reply>{claim_reply(j), Reply::json(json::Json{{"job", nullptr}})});
  h.backend.on_api("POST", "/jobs/" + j.id + "/status", Reply::json(ack()));
  h.printers->script_print(std::string("77"));
  h.printers->script_status("77", {printing::OsJobStatus{printing::OsJobStatus::Completed{}}});
  auto e = h.engine();
  h.run(claim_jobs(e));
  auto completed = [&] {
    auto reports = h.reports(j.id);
    return !reports.empty() && reports.back().first == "completed";
  };
  ASSERT_TRUE(tavrel::test::wait_until(completed, 10s)) << "the job did not print";
  EXPECT_EQ(h.printers->prints().at(0).file_bytes, "%PDF-1.7 test job");
  EXPECT_TRUE(tavrel::test::wait_until([&] { return active_job_count(*e) == 0; }, 10s));
  const Journal again = Journal::load(h.journal_file());
  ASSERT_NE(again.find(j.id), nullptr);
  EXPECT_EQ(again.find(j.id)->claim_token, j.claim_token);
}

// Claims carrying tokens of megabytes each, between claims that run: the journal only ever
// holds the jobs that run, and reads back whole at the next start.
TEST(ClaimJobs, ClaimsWithHugeTokensLeaveAJournalThatReadsBack) {
  EngineHarness h;
  h.printers->script_print(std::string("91"), FakePrintBackend::Hold::Yes);
  api::ClaimedJob kept = h.job("J1");
  kept.claim_token = std::string(kMaxClaimTokenBytes, 'k');
  std::vector<Reply> claims{claim_reply(kept)};
  for (int i = 0; i < 3; ++i) {
    api::ClaimedJob huge = h.job("H" + std::to_string(i));
    huge.claim_token = std::string(std::size_t{3} << 20, 'h');  // a reply holds 4 MiB
    claims.push_back(claim_reply(huge));
  }
  claims.push_back(Reply::json(json::Json{{"job", nullptr}}));
  h.backend.on_api("POST", "/jobs/claim", claims);
  auto e = h.engine();
  for (int i = 0; i < 4; ++i) h.run(claim_jobs(e));
  EXPECT_EQ(h.backend.api_requests("POST", "/jobs/claim").size(), 5u);
  ASSERT_TRUE(h.printers->wait_for_prints(1, 5000ms));

  log::Capture capture;
  const Journal again = Journal::load(h.journal_file());
  EXPECT_TRUE(capture.lines("WARN", log::kEngine).empty()) << "the journal was set aside";
  ASSERT_EQ(again.entries().size(), 1u);
  EXPECT_EQ(again.find("J1")->claim_token, kept.claim_token);
  EXPECT_LT(std::filesystem::file_size(h.journal_file()), std::size_t{64} << 10);
  h.printers->release_prints();
  EXPECT_TRUE(tavrel::test::wait_until([&] { return active_job_count(*e) == 0; }, 10s));
}

// The backend hands out again a job this engine still runs: the claim step ends there instead
// of claiming again at once, round after round.
TEST(ClaimJobs, AJobThatIsStillRunningEndsTheStep) {
  EngineHarness h;
  api::ClaimedJob j = h.job("J1");
  const Reply again = claim_reply(j);
  std::vector<Reply> claims(20, again);
  claims.push_back(Reply::json(json::Json{{"job", nullptr}}));
  h.backend.on_api("POST", "/jobs/claim", claims);
  h.printers->script_print(std::string("91"), FakePrintBackend::Hold::Yes);
  auto e = h.engine();

  // The first claim starts J1, the second hands it out again and ends the step.
  h.run(claim_jobs(e));
  EXPECT_EQ(h.backend.api_requests("POST", "/jobs/claim").size(), 2u);
  EXPECT_EQ(active_job_count(*e), 1u);
  ASSERT_TRUE(h.printers->wait_for_prints(1, 5000ms));
  h.run(claim_jobs(e));
  EXPECT_EQ(h.backend.api_requests("POST", "/jobs/claim").size(), 3u);

  h.printers->release_prints();
  EXPECT_TRUE(tavrel::test::wait_until([&] { return active_job_count(*e) == 0; }, 10s));
  EXPECT_EQ(h.printers->prints().size(), 1u);
}

async::Task<Status> record_on_worker(std::shared_ptr<Engine> e, api::ClaimedJob job, Phase phase) {
  const json::Json detail = json::Json::object();
  co_return co_await record_phase(*e, job, phase, detail);
}

std::optional<Phase> phase_on_disk(const EngineHarness& h) {
  return Journal::load(h.journal_file()).phase("J1");
}

// A journal write stuck on the disk holds neither the journal nor a worker: the job's phase is
// read and a later change is saved meanwhile, and the stuck write, once it ends, leaves the
// newer state on disk.
TEST(EngineRecord, AJournalWriteStuckOnTheDiskHoldsNeitherTheJournalNorTheWorkers) {
  EngineHarness h;
  auto e = h.engine();
  const api::ClaimedJob job = h.job();
  test_hooks::JournalWriteHold hold;
  auto first = boost::asio::co_spawn(
      h.runtime.executor(), record_on_worker(e, job, Phase::claimed()), boost::asio::use_future);
  ASSERT_TRUE(hold.wait_until_held(5000ms));

  auto read = std::async(std::launch::async, [&] { return journal_phase(*e, "J1"); });
  const bool read_in_time = read.wait_for(2s) == std::future_status::ready;
  auto second = boost::asio::co_spawn(
      h.runtime.executor(), record_on_worker(e, job, Phase::submitting()), boost::asio::use_future);
  const bool second_in_time = second.wait_for(5s) == std::future_status::ready;
  const std::optional<Phase> while_held = phase_on_disk(h);
  hold.release();

  EXPECT_TRUE(read_in_time) << "reading the journal waited for its file write";
  EXPECT_TRUE(second_in_time) << "a second change waited for the first one's file write";
  EXPECT_EQ(read.get(), Phase::claimed());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(while_held, Phase::submitting());
  EXPECT_TRUE(first.get().ok()) << "the newer state on disk holds the first change too";
  EXPECT_EQ(phase_on_disk(h), Phase::submitting());
}

}  // namespace
}  // namespace tavrel::engine::test
