// The road of one job through a real engine: journal resume, download with retries, file
// checks, the "sending" confirmation, the print and the cleanup after every outcome.

#include "engine/job_pipeline.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/write_fault.hpp"
#include "engine_harness.hpp"
#include "wait_until.hpp"

namespace tavrel::engine::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Two digits per byte with a leading zero turn the 32 digest bytes into 64 characters. Without the
// padding a byte such as 0x0a would shorten the text and the file check would call it corrupt.
std::string sha256_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string hex;
  char buf[3];
  for (unsigned char c : d) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    hex += buf;
  }
  return hex;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Whatever the outcome, the task leaves nothing behind and wakes the loop.
void expect_cleaned_up(EngineHarness& h, const std::string& id) {
  // Call this only once the task has ended and no other job is running, because the list of active
  // jobs is expected to be empty for the whole engine and not just for this id.
  auto e = h.engine();
  EXPECT_FALSE(std::filesystem::exists(h.spool_file(id))) << "spool file left";
  EXPECT_FALSE(is_job_active(*e, id));
  EXPECT_FALSE(is_cancel_requested(*e, id));
  EXPECT_THAT(e->status().active_jobs, IsEmpty());
  EXPECT_TRUE(e->wake_signal.try_take()) << "the loop was not woken";
}

// A job without a journal entry reads as "none", so tests can tell a job the engine has let go of
// from one it still holds at "claimed".
std::string journal_tag(EngineHarness& h, const std::string& id) {
  auto entry = h.journal_entry(id);
  return entry ? entry->phase.tag() : "none";
}

TEST(JobPipeline, PrintsAConfirmedJobAndReportsCompletion) {
  EngineHarness h;
  api::ClaimedJob job = h.job();
  job.copies = 2;
  job.options.color = "mono";
  h.printers->script_print(std::string("77"));
  // The status is scripted under the id that the print returns. The task watches that id, so the
  // two have to agree for the job to reach "completed".
  h.printers->script_status("77", {printing::OsJobStatus{printing::OsJobStatus::Completed{}}});

  h.run(run_job_task(h.engine(), job));

  auto prints = h.printers->prints();
  ASSERT_EQ(prints.size(), 1u);
  EXPECT_EQ(prints[0].settings.printer, "Office");
  EXPECT_EQ(prints[0].settings.copies, 2u);
  EXPECT_EQ(prints[0].settings.color, printing::ColorMode::Mono);
  EXPECT_EQ(prints[0].file_bytes, "%PDF-1.7 test job");
  auto reports = h.reports();
  // Two reports and no more: "sending" asks the server for its consent before the print and
  // carries an empty detail, and the final one names the spooler's id.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].first, "sending");
  EXPECT_EQ(json::write(reports[0].second), "{}");
  EXPECT_EQ(reports[1].first, "completed");
  EXPECT_EQ(json::write(reports[1].second), R"({"os_job_id":"77"})");
  auto entry = h.journal_entry("J1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->phase, Phase::done("completed", true));
  expect_cleaned_up(h, "J1");
}

TEST(JobPipeline, SecondTaskForAnActiveJobEndsAtOnce) {
  EngineHarness h;
  api::ClaimedJob job = h.job();
  // Reserving the id first makes the task below the second one for this job. It must leave without
  // a request, and it must not clear the reservation or wake the loop, since both belong to the
  // holder.
  ASSERT_TRUE(reserve_job(*h.engine(), job.id));
  h.run(run_job_task(h.engine(), job));
  EXPECT_TRUE(h.backend.requests().empty());
  EXPECT_TRUE(is_job_active(*h.engine(), job.id));
  EXPECT_FALSE(h.engine()->wake_signal.try_take());
}

// A journal entry past "claimed" decides the outcome without a new download or print. At
// "submitting" nobody can tell whether the print happened, so the job ends as uncertain; at
// "submitted" the task goes back to watching the stored id; at "done" it sends the stored result
// again.
TEST(JobPipeline, ResumesByJournalPhase) {
  struct Case {
    const char* name;
    Phase phase;
    json::Json stored_detail;
    std::string want_status;
    std::string want_detail;
  };
  const Case cases[] = {
      {"submitting", Phase::submitting(), json::Json::object(), "uncertain",
       R"({"error_code":"agent_interrupted"})"},
      {"submitted", Phase::submitted("55"), json::Json::object(), "completed",
       R"({"os_job_id":"55"})"},
      {"done resends the stored detail", Phase::done("failed", true),
       json::Json{{"error_code", "printer_error"}, {"error_message", "jam"}, {"os_job_id", "9"}},
       "failed", R"({"error_code":"printer_error","error_message":"jam","os_job_id":"9"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    api::ClaimedJob job = h.job();
    // The phase is recorded through the same engine before the task starts, which is how the task
    // comes to find an entry for a job it has not run.
    ASSERT_TRUE(h.run(record_phase(*h.engine(), job, c.phase, c.stored_detail)).ok());
    // Scripted for every row, though only the "submitted" one stores the id 55 and needs the
    // answer.
    h.printers->script_status("55", {printing::OsJobStatus{printing::OsJobStatus::Completed{}}});

    h.run(run_job_task(h.engine(), job));

    EXPECT_TRUE(h.backend.requests("GET", "/files/J1.pdf").empty()) << "downloaded";
    EXPECT_TRUE(h.printers->prints().empty()) << "printed";
    auto reports = h.reports();
    // A single report also shows that a resumed job does not ask for confirmation with "sending"
    // again.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, c.want_status);
    EXPECT_EQ(json::write(reports[0].second), c.want_detail);
    auto entry = h.journal_entry("J1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->phase, Phase::done(c.want_status, true));
    EXPECT_EQ(json::write(entry->detail), c.want_detail);
    expect_cleaned_up(h, "J1");
  }
}

// These jobs end with a final report before any file is requested. Each row spoils one thing in a
// job that would otherwise print.
TEST(JobPipeline, EndsBeforeDownloadWithoutPrinterOrLinkOrWhenCancelled) {
  struct Case {
    const char* name;
    std::function<void(EngineHarness&, api::ClaimedJob&)> prepare;
    std::string want_status;
    std::string want_detail;
  };
  // The printer is matched exactly, so "office" does not find "Office". A cancel counts whether it
  // came with the job or was requested from the engine before the task began.
  const Case cases[] = {
      {"printer name differs in letter case",
       [](EngineHarness&, api::ClaimedJob& j) { j.printer_system_name = "office"; }, "failed",
       R"({"error_code":"printer_not_found","error_message":"Yazıcı bu bilgisayarda bulunamadı."})"},
      {"job names no printer",
       [](EngineHarness&, api::ClaimedJob& j) { j.printer_system_name.reset(); }, "failed",
       R"({"error_code":"printer_not_found","error_message":"Yazıcı bu bilgisayarda bulunamadı."})"},
      {"no download link", [](EngineHarness&, api::ClaimedJob& j) { j.download_url.reset(); },
       "failed", R"({"error_code":"file_expired"})"},
      {"cancel flag of the job",
       [](EngineHarness&, api::ClaimedJob& j) { j.cancel_requested = true; }, "cancelled",
       R"({"error_code":"cancelled_by_user"})"},
      {"cancel requested before the task",
       [](EngineHarness& h, api::ClaimedJob& j) { request_cancel(*h.engine(), j.id); }, "cancelled",
       R"({"error_code":"cancelled_by_user"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    api::ClaimedJob job = h.job();
    // The change has to come before the task starts, and it gets the harness as well because one
    // row cancels through the engine and not through the job.
    c.prepare(h, job);
    h.run(run_job_task(h.engine(), job));

    EXPECT_TRUE(h.backend.requests("GET", "/files/J1.pdf").empty());
    // A job that arrives without a link is reported as expired at once; the task does not ask the
    // server for a fresh one, as it does after a failed download.
    EXPECT_TRUE(h.backend.api_requests("POST", "/jobs/J1/download").empty());
    EXPECT_TRUE(h.printers->prints().empty());
    auto reports = h.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, c.want_status);
    EXPECT_EQ(json::write(reports[0].second), c.want_detail);
    EXPECT_EQ(journal_tag(h, "J1"), "done");
    expect_cleaned_up(h, "J1");
  }
}

// Not being able to list the printers says nothing about whether this one exists. The task
// therefore sends no "printer_not_found" and leaves the job at "claimed", with the cause in the
// log and in the status.
TEST(JobPipeline, FailedPrinterListingLeavesTheJobClaimed) {
  EngineHarness h;
  h.printers->fail_listing("spooler down");
  log::Capture logs;
  h.run(run_job_task(h.engine(), h.job()));

  EXPECT_THAT(h.reports(), IsEmpty());
  EXPECT_EQ(journal_tag(h, "J1"), "claimed");
  EXPECT_THAT(logs.lines("WARN", log::kEngine),
              ElementsAre(HasSubstr("job J1: cannot list the printers")));
  EXPECT_THAT(h.engine()->status().last_error.value_or(""), HasSubstr("cannot list the printers"));
  expect_cleaned_up(h, "J1");
}

// On the program's timings: waits of 4, 8 and 16 seconds, each followed by a link refresh.
TEST(JobPipeline, DownloadRetriesWithFreshLinksThenReleases) {
  // Declared before the harness so that it is destroyed after it, and the engine never outlives
  // the clock it waits on.
  async::test_clock::PausedClock clock;
  EngineHarness h(real_timings());
  api::ClaimedJob job = h.job();
  job.download_url = h.backend.base_url() + "/files/a.pdf";
  // One log serves both links, so the order and the times of the attempts can be checked across
  // them as a single sequence.
  CallLog gets;
  h.backend.on("GET", "/files/a.pdf", gets.handler({Reply::text("gone", 500)}));
  h.backend.on("GET", "/files/b.pdf", gets.handler({Reply::text("gone", 500)}));
  // Builds the server's answer to a link refresh: the same job with the same claim token and only
  // the link changed.
  const auto fresh = [&](const std::string& path) {
    api::ClaimedJob f = job;
    f.download_url = h.backend.base_url() + path;
    return Reply::json(json::Json{{"job",
                                   {{"id", f.id},
                                    {"claim_token", f.claim_token},
                                    {"status", "claimed"},
                                    {"copies", 1},
                                    {"page_count", 1},
                                    {"options", json::Json::object()},
                                    {"download_url", *f.download_url}}}});
  };
  // The first refresh fails (the old link stays), the second and third give link b.
  h.backend.on_api("POST", "/jobs/J1/download",
                   std::vector<Reply>{Reply::text("busy", 503), fresh("/files/b.pdf")});
  h.backend.on_api("POST", "/jobs/J1/release", Reply::json(json::Json{{"ok", true}}));
  log::Capture logs;

  auto running = h.start(run_job_task(h.engine(), job));
  // The times are the running sums of the waits: 4, then 4 + 8 = 12, then 12 + 16 = 28. The task
  // runs in the background meanwhile, because the clock has to move while it waits.
  expect_calls_at(clock, gets, {0s, 4s, 12s, 28s});
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  running.get();

  std::vector<std::string> paths;
  for (const auto& r : gets.requests()) paths.push_back(r.path);
  // The first refresh fails, so the second attempt uses link a again; the refresh before the third
  // attempt brings link b.
  EXPECT_THAT(paths, ElementsAre("/files/a.pdf", "/files/a.pdf", "/files/b.pdf", "/files/b.pdf"));
  // Four attempts need three refreshes, one after each wait. After the last failure the job is
  // released without asking for another link.
  EXPECT_EQ(h.backend.api_requests("POST", "/jobs/J1/download").size(), 3u);
  EXPECT_THAT(logs.lines("WARN", log::kEngine),
              ElementsAre(HasSubstr("download attempt 1 failed: download_failed"),
                          HasSubstr("download attempt 2 failed: download_failed"),
                          HasSubstr("download attempt 3 failed: download_failed"),
                          HasSubstr("job J1: download failed: download_failed")));
  auto releases = h.backend.api_requests("POST", "/jobs/J1/release");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].json()["reason"], "download_failed: download_failed");
  EXPECT_EQ(releases[0].json()["claim_token"], "tok-J1");
  // Releasing hands the job back to the server, so its journal entry goes too and no final report
  // is sent. Compare the failed printer listing, where the entry stays at "claimed".
  EXPECT_EQ(journal_tag(h, "J1"), "none");
  EXPECT_THAT(h.reports(), IsEmpty());
  EXPECT_EQ(h.engine()->status().last_error, "download failed: download_failed");
  expect_cleaned_up(h, "J1");
}

// The same rules as in the tests of the check itself, seen from outside: a bad file must end the
// job before the server is asked to confirm, and a good one must reach the printer.
TEST(JobPipeline, FileChecks) {
  const std::string good = "%PDF-1.7 checked";
  struct Case {
    const char* name = "";
    std::string bytes{};
    std::optional<std::uint64_t> size{};
    std::optional<std::string> sha{};
    std::string want_status{};  // "completed" when it printed
    std::string want_detail{};
  };
  const std::string invalid =
      R"({"error_code":"file_invalid","error_message":"Dosya geçerli bir PDF değil."})";
  // The size mismatch row states 15 bytes for a 16-byte file. The short digest keeps 62 of its 64
  // digits and must count as a mismatch, not as a digest to be ignored.
  const Case cases[] = {
      {.name = "four bytes", .bytes = "%PDF", .want_status = "failed", .want_detail = invalid},
      {.name = "%PDFx", .bytes = "%PDFx-1.7", .want_status = "failed", .want_detail = invalid},
      {.name = "size mismatch",
       .bytes = good,
       .size = good.size() - 1,
       .want_status = "failed",
       .want_detail = invalid},
      {.name = "file_size 0 skips the size",
       .bytes = good,
       .size = 0,
       .sha = sha256_hex(good),
       .want_status = "completed"},
      {.name = "upper-case digest",
       .bytes = good,
       .size = good.size(),
       .sha = upper(sha256_hex(good)),
       .want_status = "completed"},
      {.name = "digest of the wrong length",
       .bytes = good,
       .size = good.size(),
       .sha = sha256_hex(good).substr(2),
       .want_status = "failed",
       .want_detail = R"({"error_code":"file_corrupt"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    api::ClaimedJob job = h.job("J1", c.bytes);
    job.file_size = c.size;
    job.file_sha256 = c.sha;
    // The printer is ready to accept on every row, so an empty list of prints means that the task
    // never asked for one.
    h.printers->script_print(std::string("5"));
    h.printers->script_status("5", {printing::OsJobStatus{printing::OsJobStatus::Completed{}}});

    h.run(run_job_task(h.engine(), job));

    auto reports = h.reports();
    ASSERT_FALSE(reports.empty());
    // Only the last report is compared here, because a job that prints has "sending" in front of
    // it and a rejected one does not.
    EXPECT_EQ(reports.back().first, c.want_status);
    if (c.want_status == "completed") {
      EXPECT_EQ(h.printers->prints().size(), 1u);
    } else {
      EXPECT_TRUE(h.printers->prints().empty());
      ASSERT_EQ(reports.size(), 1u) << "no \"sending\" before a failed check";
      EXPECT_EQ(json::write(reports.back().second), c.want_detail);
    }
    expect_cleaned_up(h, "J1");
  }
}

// Nothing may be printed until the server has accepted "sending". A 503 or an unreadable 200
// leaves the answer open and is tried again, up to five calls in all; a 409 or 401 is an answer,
// so the task lets go of the job at once.
TEST(JobPipeline, Confirmation) {
  struct Report {
    std::string status;
    std::string detail;
  };
  struct Case {
    const char* name = "";
    std::vector<Reply> replies{};  // to "sending", in turn; the last one repeats
    bool prints = false;
    std::string journal{};  // after the run
    // The waits between calls grow by two seconds, 2, 4, 6 and 8, which puts the five calls at 0,
    // 2, 6, 12 and 20 seconds. The number of entries is also the exact number of "sending" calls
    // expected.
    std::vector<Clock::duration> calls_at{};
    std::string log_level{};  // when set, the one engine line at that level...
    std::string log_text{};   // ...holds this
    bool revoked = false;
    std::optional<Report> final_report{};  // when set, the one report after "sending"
  };
  const auto r503 = Reply::json(json::Json{{"error", "unavailable"}}, 503);
  // An error text far past the bound reaches the line cut to its first 200 bytes and its length.
  const std::string huge(300'000, 'e');
  // The 200-byte cut falls on different texts. For the 409 it covers the error alone: 200 letters
  // and a length of 300000. For the 503 it covers this sentence too, whose 45 bytes leave room for
  // 155 letters and make the length 300045.
  const std::string unconfirmed = "could not confirm with server, not printing: ";
  // The journal tells what may happen next: "claimed" after five open answers keeps the job for
  // another try, "none" after a 409 or 401 means it is no longer ours, and "done" follows a print
  // or a cancel that came with the confirmation.
  const Case cases[] = {
      {.name = "503 four times then 200",
       .replies = {r503, r503, r503, r503, Reply::json(ack())},
       .prints = true,
       .journal = "done",
       .calls_at = {0s, 2s, 6s, 12s, 20s}},
      {.name = "503 five times",
       .replies = {r503},
       .journal = "claimed",
       .calls_at = {0s, 2s, 6s, 12s, 20s},
       .log_level = "WARN",
       .log_text = "job J1: could not confirm with server, not printing: unavailable"},
      {.name = "unreadable 200 is retried, not refused",
       .replies = {Reply::text("not json", 200), Reply::json(ack())},
       .prints = true,
       .journal = "done",
       .calls_at = {0s, 2s}},
      {.name = "409",
       .replies = {Reply::json(json::Json{{"error", "job_reassigned"}}, 409)},
       .journal = "none",
       .calls_at = {0s},
       .log_level = "INFO",
       .log_text = "job J1 no longer ours: job_reassigned"},
      {.name = "409 with an error of 300 kB",
       .replies = {Reply::json(json::Json{{"error", huge}}, 409)},
       .journal = "none",
       .calls_at = {0s},
       .log_level = "INFO",
       .log_text = "job J1 no longer ours: " + huge.substr(0, 200) + "… (300000 bytes)"},
      {.name = "503 five times with an error of 300 kB",
       .replies = {Reply::json(json::Json{{"error", huge}}, 503)},
       .journal = "claimed",
       .calls_at = {0s, 2s, 6s, 12s, 20s},
       .log_level = "WARN",
       .log_text = "job J1: " + unconfirmed + huge.substr(0, 200 - unconfirmed.size()) + "… (" +
                   std::to_string(unconfirmed.size() + huge.size()) + " bytes)"},
      {.name = "401",
       .replies = {Reply::json(json::Json{{"error", "nope"}}, 401)},
       .journal = "none",
       .calls_at = {0s},
       .log_level = "INFO",
       .log_text = "job J1 no longer ours: revoked",
       .revoked = true},
      {.name = "ack with cancel_requested",
       .replies = {Reply::json(ack(true))},
       .journal = "done",
       .calls_at = {0s},
       .final_report = Report{"cancelled", R"({"error_code":"cancelled_by_user"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    async::test_clock::PausedClock clock;
    EngineHarness h(real_timings());
    CallLog sending;
    auto replies = c.replies;
    h.backend.on_api("POST", "/jobs/J1/status",
                     [&, handler = sending.handler(replies)](const Request& r) {
                       // Final reports are always accepted; only "sending" follows the script.
                       if (r.json().value("status", "") != "sending")
                         return Reply::json(ack(false, "done"));
                       // Only "sending" passes through the log, so the final report can never
                       // disturb the times or the count compared below.
                       return handler(r);
                     });
    h.printers->script_print(std::string("8"));
    h.printers->script_status("8", {printing::OsJobStatus{printing::OsJobStatus::Completed{}}});
    log::Capture logs;

    auto running = h.start(run_job_task(h.engine(), h.job()));
    // The clock is moved forward from here while the task waits, which is why the task was started
    // in the background and not run to its end.
    expect_calls_at(clock, sending, c.calls_at);
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);  // only a hang
    running.get();

    // Counted again after the task has ended, to catch a further call made after the last expected
    // one.
    EXPECT_EQ(sending.times().size(), c.calls_at.size());
    EXPECT_EQ(h.printers->prints().size(), c.prints ? 1u : 0u);
    EXPECT_EQ(journal_tag(h, "J1"), c.journal);
    if (!c.log_level.empty()) {
      EXPECT_THAT(logs.lines(c.log_level, log::kEngine), ElementsAre(HasSubstr(c.log_text)));
    }
    // Checked over every captured line at every level, so the 300 kB error cannot slip whole into
    // the log by some other message.
    for (const auto& line : logs.lines()) EXPECT_LT(line.size(), 512u);
    // Only the 401 concerns the engine's own access and raises this signal. A 409 takes away one
    // job and leaves the engine working.
    EXPECT_EQ(h.engine()->revoked_signal.try_take(), c.revoked);
    if (c.final_report) {
      auto reports = h.reports();
      ASSERT_EQ(reports.size(), 2u);
      EXPECT_EQ(reports[1].first, c.final_report->status);
      EXPECT_EQ(json::write(reports[1].second), c.final_report->detail);
    }
    if (c.journal == "none" || c.journal == "claimed") {
      // Each "sending" attempt is itself a report, so equal counts mean that nothing else was
      // sent. The job is not released either: it is kept for later or already gone.
      EXPECT_EQ(h.reports().size(), c.calls_at.size()) << "a final report was sent";
      EXPECT_TRUE(h.backend.api_requests("POST", "/jobs/J1/release").empty());
    }
    expect_cleaned_up(h, "J1");
  }
}

TEST(JobPipeline, PrintRefusedBySpoolerIsReported) {
  EngineHarness h;
  // The refusal comes back as an error result, and its text goes unchanged into error_message. A
  // print that throws is handled differently, as the last test shows.
  h.printers->script_print(Fail("printer cannot be opened"));
  h.run(run_job_task(h.engine(), h.job()));
  auto reports = h.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].first, "failed");
  EXPECT_EQ(json::write(reports[1].second),
            R"({"error_code":"spooler_rejected","error_message":"printer cannot be opened"})");
  expect_cleaned_up(h, "J1");
}

TEST(JobPipeline, SpoolFileIsGoneAndJournalSubmittedWhileWatching) {
  EngineHarness h;
  h.printers->script_print(std::string("31"));
  // Twenty "spooling" answers come before the completion, to keep the task watching long enough
  // for the other thread to look at the journal and the disk.
  std::vector<Result<printing::OsJobStatus>> answers(
      20, printing::OsJobStatus{printing::OsJobStatus::Spooling{}});
  answers.push_back(printing::OsJobStatus{printing::OsJobStatus::Completed{}});
  h.printers->script_status("31", answers);
  // Both variables start with values that fail the checks below, so an observer that never gets
  // its look cannot let the test pass.
  std::optional<Phase> phase_while_watching;
  bool spool_file_while_watching = true;
  auto engine = h.engine();
  std::thread observer([&] {
    // The first status question marks the start of watching. By then the spooler has accepted the
    // job, so the phase must be recorded and the file deleted already.
    if (h.printers->wait_for_status_calls(1, 5000ms)) {
      phase_while_watching = journal_phase(*engine, "J1");
      spool_file_while_watching = std::filesystem::exists(h.spool_file("J1"));
    }
  });
  h.run(run_job_task(engine, h.job()));
  // The join has to come before the two variables are read: it is what makes the observer's plain
  // writes visible to this thread.
  observer.join();
  EXPECT_EQ(phase_while_watching, Phase::submitted("31"));
  EXPECT_FALSE(spool_file_while_watching);
  expect_cleaned_up(h, "J1");
}

// Whatever sits at the job's spool name, before the download or after the checks, neither
// receives the job's bytes nor reaches the printer: the print gets the downloaded and checked
// file itself, and the job completes.
TEST(JobPipeline, PlantedSpoolFilesNeverReachThePrintOrGetWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& spool, const std::filesystem::path& victim)>
        before;
    bool swap_after_checks;
  };
  const Case cases[] = {
      {"link to another file",
       [](const auto& spool, const auto& victim) {
         std::filesystem::create_symlink(victim, spool);
       },
       false},
      {"FIFO", [](const auto& spool, const auto&) { ASSERT_EQ(::mkfifo(spool.c_str(), 0600), 0); },
       false},
      {"file swapped after the checks", [](const auto&, const auto&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    const std::filesystem::path victim = h.dir.path() / "victim.pdf";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the mode is set and the task starts.
    std::ofstream(victim) << "%PDF-1.4 not the job";
    ::chmod(victim.c_str(), 0644);
    const api::ClaimedJob job = h.job("J1", "%PDF-1.7 the job's own bytes");
    c.before(h.spool_file("J1"), victim);
    // Holding the answer to "sending" stops the task between the file checks and the print, the
    // one stretch in which a swap could matter.
    if (c.swap_after_checks) h.backend.hold("POST", kApi + "/jobs/J1/status");

    // Started with a future instead of run to the end, so that the test can swap the file midway
    // and notice a task that hangs.
    auto done = boost::asio::co_spawn(h.runtime.executor(), run_job_task(h.engine(), job),
                                      boost::asio::use_future);
    if (c.swap_after_checks) {
      // Once the request has arrived the checks are over. The swap must wait for that and be
      // complete before the answer is let go, or it would test a different moment.
      ASSERT_TRUE(h.backend.wait_for_api_request("POST", "/jobs/J1/status", 1, 10s));
      std::filesystem::remove(h.spool_file("J1"));
      std::filesystem::create_symlink(victim, h.spool_file("J1"));
      h.backend.release("POST", kApi + "/jobs/J1/status");
    }
    if (done.wait_for(20s) != std::future_status::ready) {
      // A writer blocked on a FIFO wakes when a reader opens it, and O_NONBLOCK keeps this open
      // from blocking in turn. The descriptor stays open until the task has ended, because closing
      // it earlier would break the writer's pipe.
      int fd = ::open(h.spool_file("J1").c_str(), O_RDONLY | O_NONBLOCK);  // frees a blocked writer
      ADD_FAILURE() << "the job blocked on what was planted";
      done.wait();
      if (fd >= 0) ::close(fd);
      continue;
    }
    auto prints = h.printers->prints();
    ASSERT_EQ(prints.size(), 1u);
    // The content is what tells the files apart: the planted one is also a PDF with a valid
    // signature, so printing it would still look like a success.
    EXPECT_EQ(prints[0].file_bytes, "%PDF-1.7 the job's own bytes");
    auto reports = h.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, "completed");
    std::ifstream in(victim, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-1.4 not the job");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    // The mode is compared as well as the content, since a chmod that followed the link would
    // change the other file without touching its bytes.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// "J.1" and "J1" both give the spool name job-J1.pdf: running at the same time, each still has
// a file of its own and prints its own bytes.
TEST(JobPipeline, JobsWhoseIdsFileAlikeKeepFilesOfTheirOwn) {
  EngineHarness h;
  h.backend.on_api("POST", "/jobs/J.1/status", Reply::json(ack()));
  const api::ClaimedJob plain = h.job("J1", "%PDF-1.7 the plain one");
  const api::ClaimedJob dotted = h.job("J.1", "%PDF-1.7 the dotted one");
  // Both prints are held so that the two jobs have their files on disk at the same moment;
  // otherwise the first could finish and free the name before the second needs it.
  h.printers->script_print(std::string("71"), FakePrintBackend::Hold::Yes);
  h.printers->script_print(std::string("72"), FakePrintBackend::Hold::Yes);
  auto e = h.engine();
  ASSERT_TRUE(start_job_task(e, plain, h.runtime.executor()));
  ASSERT_TRUE(start_job_task(e, dotted, h.runtime.executor()));
  ASSERT_TRUE(h.printers->wait_for_prints(2, 5000ms));

  // Both are in their print: neither file has been deleted yet.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(e->spool_dir)) {
    files.push_back(entry.path().filename().string());
  }
  // Neither the directory listing nor the two tasks have a fixed order, so names and contents are
  // sorted before comparing. Which job gets the "_2" name is left open.
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("job-J1.pdf", "job-J1_2.pdf"));
  std::vector<std::string> printed;
  for (const auto& p : h.printers->prints()) printed.push_back(p.file_bytes.value_or("<none>"));
  std::sort(printed.begin(), printed.end());
  EXPECT_THAT(printed, ElementsAre("%PDF-1.7 the dotted one", "%PDF-1.7 the plain one"));

  h.printers->release_prints();
  EXPECT_TRUE(tavrel::test::wait_until([&] { return active_job_count(*e) == 0; }, 10s));
  // Looked at as soon as no job is active, with no further wait, so a task has to delete its file
  // before it gives up its place among the active jobs.
  EXPECT_TRUE(std::filesystem::is_empty(e->spool_dir));
}

// A journal that cannot be written ends the run where it stands, so that no phase a restart
// relies on is missing: at "claimed" before anything is fetched, at "submitting" before the
// print (nothing printed), at "submitted" after it (printed once, no final report).
TEST(JobPipeline, AJournalWriteFailureEndsTheRun) {
  using test_hooks::WriteAtomicFault;
  using test_hooks::WriteStep;
  for (const std::string step : {"claimed", "submitting", "submitted"}) {
    SCOPED_TRACE(step);
    EngineHarness h;
    // The fault is in force from emplace to reset, so the moment of emplace picks which journal
    // write fails.
    std::optional<WriteAtomicFault> fault;
    // Set before the task starts, so the very first write fails, the one for "claimed".
    if (step == "claimed") fault.emplace(WriteStep::Rename);
    // With the confirmation held, "claimed" is already written and the next write will be
    // "submitting".
    if (step == "submitting") h.backend.hold("POST", kApi + "/jobs/J1/status");
    // With the print held, "submitting" is already written and the next write will be "submitted".
    if (step == "submitted")
      h.printers->script_print(std::string("77"), FakePrintBackend::Hold::Yes);
    auto engine = h.engine();
    auto running = boost::asio::co_spawn(h.runtime.executor(), run_job_task(engine, h.job()),
                                         boost::asio::use_future);
    if (step == "submitting") {
      ASSERT_TRUE(h.backend.wait_for_api_request("POST", "/jobs/J1/status", 1, 5000ms));
      // The fault must be in place before the answer is released, because the task writes its next
      // phase as soon as it has the confirmation.
      fault.emplace(WriteStep::Write);  // ENOSPC: the file system is full
      h.backend.release("POST", kApi + "/jobs/J1/status");
    }
    if (step == "submitted") {
      ASSERT_TRUE(h.printers->wait_for_prints(1, 5000ms));
      fault.emplace(WriteStep::Rename);
      h.printers->release_prints();
    }
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);  // only a hang
    running.get();
    // Lifted before the later steps, which need a working journal: the entry for the second job
    // and the run after the restart.
    fault.reset();

    EXPECT_EQ(h.printers->prints().size(), step == "submitted" ? 1u : 0u);
    // No final report of any kind: only the confirmation, when the run got that far.
    const auto reports = h.reports();
    EXPECT_EQ(reports.size(), step == "claimed" ? 0u : 1u);
    if (step == "claimed") {
      EXPECT_THAT(h.backend.requests("GET", "/files/J1.pdf"), IsEmpty());
    }
    EXPECT_TRUE(engine->status().last_error.has_value());
    // The new phase stands in memory, but for "submitting": nothing was printed, so it is taken
    // back, and a later write (here another job's) cannot record a print that never started.
    const std::string in_memory = step == "submitting" ? "claimed" : step;
    EXPECT_EQ(std::string(journal_phase(*engine, "J1")->tag()), in_memory);
    expect_cleaned_up(h, "J1");
    if (step == "submitting") {
      api::ClaimedJob other = h.job("J2");
      const Phase claimed = Phase::claimed();
      // Recording the second job writes the journal anew from memory. Reading the file back then
      // shows that J1 went out as "claimed" and not as a "submitting" left over from the failed
      // write.
      ASSERT_TRUE(h.run(record_phase(*engine, other, claimed, json::Json::object())).ok());
      EXPECT_EQ(Journal::load(h.journal_file()).phase("J1"), Phase::claimed());
    }

    // A restart reads the file, which lags one phase behind; what it does with that phase
    // never prints the job again.
    engine.reset();
    h.run(run_job_task(h.successor(), h.job()));
    // A job whose file says "claimed" may print for the first time after the restart, so up to one
    // is allowed. At "submitted" the one print was made before the restart, and a second would
    // break the limit.
    EXPECT_LE(h.printers->prints().size(), 1u);
    // The file still says "submitting" although the print took place. The restart cannot know
    // that, so it reports the job as uncertain instead of printing it again.
    if (step == "submitted") {
      const auto after = h.reports();
      EXPECT_EQ(after.back().first, "uncertain");
      EXPECT_EQ(json::write(after.back().second), R"({"error_code":"agent_interrupted"})");
    }
  }
}

// A back end whose blocking calls throw, as a driver that crashes would.
class ThrowingPrintBackend : public FakePrintBackend {
 public:
  bool throw_on_print = false;
  bool throw_on_status = false;
  Result<std::string> print(const printing::PrintSettings& settings) override {
    // Throws before the base class is called, so the failure reaches the engine as an exception
    // and not as an error result, which would count as a refusal.
    if (throw_on_print) throw std::runtime_error("driver crashed");
    return FakePrintBackend::print(settings);
  }
  Result<printing::OsJobStatus> job_status(const std::string& printer,
                                           const std::string& job_id) override {
    if (throw_on_status) throw std::runtime_error("spooler crashed");
    return FakePrintBackend::job_status(printer, job_id);
  }
};

// A print whose blocking task fails is not a refusal by the spooler: the print may have
// happened, so nothing is reported and the journal keeps "submitting" for the restart.
TEST(JobPipeline, APrintWhoseBlockingTaskFailsReportsNothing) {
  EngineHarness h;
  auto throwing = std::make_shared<ThrowingPrintBackend>();
  // The replacement back end needs the job's printer in its list; without it the job would end as
  // "printer_not_found" before reaching the print.
  throwing->set_printers({FakePrintBackend::printer("Office")});
  throwing->throw_on_print = true;
  h.printers = throwing;
  h.run(run_job_task(h.engine(), h.job()));
  const auto reports = h.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "sending");  // no "failed" with spooler_rejected
  // Unlike a failed journal write before the print, this phase is not taken back to "claimed",
  // since that would let a restart print a second copy.
  EXPECT_EQ(std::string(journal_phase(*h.engine(), "J1")->tag()), "submitting");
  EXPECT_THAT(*h.engine()->status().last_error, HasSubstr("driver crashed"));
  expect_cleaned_up(h, "J1");
}

}  // namespace
}  // namespace tavrel::engine::test
