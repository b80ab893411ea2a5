// The heartbeat and the reconciliation with the backend's in-flight list, against the fake
// backend on loopback.

#include "engine/sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "api/http_client.hpp"
#include "common/log.hpp"
#include "common/outside_id.hpp"
#include "engine/heartbeat.hpp"
#include "engine/job_reports.hpp"
#include "loop_fixture.hpp"
#include "wait_until.hpp"

namespace tavrel::engine::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Journal tokens begin with "tok-" and those of the in-flight list with "srv-", so a test can tell
// from a request which of the two was used. A detail left out is null and is stored as an empty
// object.
void upsert(EngineHarness& h, const std::string& id, Phase phase, json::Json detail = {}) {
  auto e = h.engine();
  ASSERT_TRUE(
      e->journal.lock()->upsert(id, "tok-" + id, "Office", std::move(phase),
                                detail.is_null() ? json::Json::object() : std::move(detail)));
}

// The paths of the job calls ("/jobs/<id>/<call>") in arrival order, without the API prefix.
std::vector<std::string> job_calls(const FakeBackend& backend) {
  std::vector<std::string> out;
  for (const auto& r : backend.requests()) {
    const std::string prefix = kApi + "/jobs/";
    // The claim and in-flight calls share the prefix but name no job, so they are left out here
    // and counted with api_count instead.
    if (r.path.rfind(prefix, 0) != 0 || r.path == kApi + "/jobs/claim" ||
        r.path == kApi + "/jobs/inflight") {
      continue;
    }
    out.push_back(r.path.substr(kApi.size()));
  }
  return out;
}

// The acknowledgement names "completed" for every id, also where the report sent was "failed" or
// "uncertain".
void accept_reports(FakeBackend& backend, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    backend.on_api("POST", "/jobs/" + id + "/status", Reply::json(ack(false, "completed")));
  }
}

// --- heartbeat

TEST(Heartbeat, AFailureSetsTheLastErrorAndDoesNothingElse) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error_prefix;
    bool revoked;
  };
  // Only the start of the error is compared, as the rest may come from the transport or the
  // decoder. The last reply is well-formed JSON whose negative count does not decode. Only the 401
  // marks the account as revoked.
  const std::vector<Case> cases = {
      {"connection dropped", Reply::dropped(), "bağlantı hatası: ", false},
      {"401", Reply::json({{"error", "revoked"}}, 401), "bu bilgisayar hesaptan kaldırıldı", true},
      {"500 with a text", Reply::json({{"error", "boom"}}, 500), "boom", false},
      {"reply that does not read", Reply::json({{"queued", -1}}), "decode: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    script_idle_backend(h.backend);
    h.backend.on_api("POST", "/heartbeat", c.reply);
    // An unreported final that a successful heartbeat would send. Without it, the check for no job
    // calls below would pass for any behaviour.
    upsert(h, "a", Phase::done("completed"));
    h.run(run_heartbeat(h.engine()));
    auto error = h.engine()->status().last_error;
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(*error, StartsWith(c.error_prefix));
    EXPECT_EQ(h.engine()->revoked_signal.ready(), c.revoked);
    EXPECT_THAT(job_calls(h.backend), IsEmpty()) << "a report was re-sent";
    EXPECT_EQ(api_count(h.backend, "POST", "/jobs/claim"), 0u);
  }
}

TEST(Heartbeat, SuccessClearsTheErrorCancelsAndResendsUnreportedFinalsInIdOrder) {
  EngineHarness h;
  script_idle_backend(h.backend);
  h.backend.on_api("POST", "/heartbeat", Reply::json(heartbeat_reply(3, {"X9"})));
  accept_reports(h.backend, {"a", "b", "c"});
  auto e = h.engine();
  e->update_status([](AccountStatus& s) { s.last_error = "old"; });
  // "b" is stored before "a", so the order of the reports must come from the ids. "c" is already
  // reported and "d" is not final, so neither goes out.
  upsert(h, "b", Phase::done("failed"), {{"error_code", "printer_error"}});
  upsert(h, "a", Phase::done("completed"));
  upsert(h, "c", Phase::done("completed", true));
  upsert(h, "d", Phase::submitted("77"));
  {
    auto active = e->active.lock();
    // Four jobs in progress leave no room for another, so the three that the heartbeat reply says
    // are queued must not lead to a claim.
    for (const char* id : {"r1", "r2", "r3", "r4"}) active->ids.insert(id);
  }

  h.run(run_heartbeat(e));
  EXPECT_EQ(e->status().last_error, std::nullopt);
  EXPECT_TRUE(is_cancel_requested(*e, "X9"));
  EXPECT_THAT(job_calls(h.backend), ElementsAre("/jobs/a/status", "/jobs/b/status"));
  const auto b = h.backend.api_requests("POST", "/jobs/b/status").at(0).json();
  EXPECT_EQ(b["status"], "failed");
  EXPECT_EQ(b["claim_token"], "tok-b");
  EXPECT_EQ(b["detail"], json::Json({{"error_code", "printer_error"}}));
  EXPECT_TRUE(h.journal_entry("a")->phase.get_if<Phase::Done>()->reported);
  // Jobs wait, but four are already in progress.
  EXPECT_EQ(api_count(h.backend, "POST", "/jobs/claim"), 0u);

  // With the active set empty, the same heartbeat reply now does lead to a claim. The second run
  // also shows that the reported flag set by the first keeps "a" from being sent twice.
  e->active.lock()->ids.clear();
  h.run(run_heartbeat(e));
  EXPECT_EQ(api_count(h.backend, "POST", "/jobs/claim"), 1u);
  EXPECT_EQ(h.reports("a").size(), 1u) << "a reported final went out again";
}

// --- reconciliation

TEST(Sync, DecisionTable) {
  struct Case {
    bool active;
    bool token;
    std::optional<Phase> phase;
    std::string status;
    SyncAction action;
  };
  // The rows show what goes first: a running job is skipped whatever else holds, then one without
  // a token, and only then does the journal phase decide. Without an entry the status decides, and
  // its case matters: "transferring" is released, but "Transferring" is reported as lost state. A
  // final is sent again even if marked as reported, since the backend still lists the job.
  const std::vector<Case> cases = {
      {true, true, std::nullopt, "transferring", SyncAction::Skip},
      {true, true, Phase::claimed(), "printing", SyncAction::Skip},
      {false, false, Phase::claimed(), "printing", SyncAction::Skip},
      {false, false, std::nullopt, "transferring", SyncAction::Skip},
      {false, true, std::nullopt, "transferring", SyncAction::Release},
      {false, true, std::nullopt, "Transferring", SyncAction::ReportStateLost},
      {false, true, std::nullopt, "sending", SyncAction::ReportStateLost},
      {false, true, Phase::claimed(), "transferring", SyncAction::Resume},
      {false, true, Phase::submitted("7"), "printing", SyncAction::Resume},
      {false, true, Phase::submitting(), "sending", SyncAction::ReportInterrupted},
      {false, true, Phase::done("completed"), "printing", SyncAction::ResendDone},
      {false, true, Phase::done("failed", true), "transferring", SyncAction::ResendDone},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(sync_action(c.active, c.token, c.phase, c.status), c.action) << "row " << i;
  }
}

json::Json flying(const std::string& id, const std::string& status, bool token = true,
                  bool cancel = false) {
  json::Json j{{"id", id}, {"status", status}, {"cancel_requested", cancel}};
  // A job without a token has the key with a null value; the key is not left out.
  j["claim_token"] = token ? json::Json("srv-" + id) : json::Json();
  return j;
}

TEST(Sync, ReconcilesEachInFlightJobByItsJournalPhase) {
  EngineHarness h;
  script_idle_backend(h.backend);
  auto e = h.engine();
  upsert(h, "SUB", Phase::submitting());
  // Already marked as reported, yet the backend lists it below as printing, so its report has to
  // go out once more with the stored detail.
  upsert(h, "DONE", Phase::done("completed", true), {{"os_job_id", "5"}});
  upsert(h, "CL", Phase::claimed());
  upsert(h, "NOTOK", Phase::claimed());
  // "ACT" is in the active set without a journal entry. The list asks to cancel it, so the check
  // at the end can show that the sync leaves a running job alone.
  e->active.lock()->ids.insert("ACT");
  h.backend.on_api(
      "GET", "/jobs/inflight",
      Reply::json(inflight(
          {flying("ACT", "printing", true, true), flying("NOTOK", "printing", false),
           flying("T1", "transferring"), flying("T2", "Transferring"), flying("SUB", "sending"),
           flying("DONE", "printing"), flying("CL", "transferring", true, true)})));
  h.backend.on_api("POST", "/jobs/T1/release", Reply::json(json::Json::object()));
  accept_reports(h.backend, {"T2", "SUB", "DONE"});
  // The failing download ends the resume of "CL" at this call: no task starts, and the entry must
  // stay in the journal for a later sync.
  h.backend.on_api("POST", "/jobs/CL/download", Reply::json({{"error", "busy"}}, 500));

  h.run(sync(e));

  // The calls follow the order of the in-flight list, not that of the journal. "ACT" and "NOTOK"
  // make no call.
  EXPECT_THAT(job_calls(h.backend),
              ElementsAre("/jobs/T1/release", "/jobs/T2/status", "/jobs/SUB/status",
                          "/jobs/DONE/status", "/jobs/CL/download"));
  const auto release = h.backend.api_requests("POST", "/jobs/T1/release").at(0).json();
  EXPECT_EQ(release, json::Json({{"claim_token", "srv-T1"}, {"reason", "agent_restarted"}}));
  EXPECT_THAT(h.reports("T2"), ElementsAre(std::pair<std::string, json::Json>(
                                   "uncertain", {{"error_code", "agent_state_lost"}})));
  EXPECT_FALSE(h.journal_entry("T2")) << "no entry is written for an unknown job";

  EXPECT_THAT(h.reports("SUB"), ElementsAre(std::pair<std::string, json::Json>(
                                    "uncertain", {{"error_code", "agent_interrupted"}})));
  auto sub = h.journal_entry("SUB");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->phase, Phase::done("uncertain", true));
  // The entry is written anew from the in-flight record, which has no printer, so "Office" gives
  // way to an empty name and "tok-SUB" to the backend's token.
  EXPECT_EQ(sub->printer, "");
  EXPECT_EQ(sub->claim_token, "srv-SUB");

  const auto done = h.backend.api_requests("POST", "/jobs/DONE/status").at(0).json();
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["detail"], json::Json({{"os_job_id", "5"}}));
  // The token from the list is used, not the "tok-DONE" in the journal.
  EXPECT_EQ(done["claim_token"], "srv-DONE");

  EXPECT_TRUE(is_cancel_requested(*e, "CL"));
  EXPECT_FALSE(is_cancel_requested(*e, "ACT")) << "a running job was touched";
  EXPECT_TRUE(h.journal_entry("NOTOK")) << "listed without a token, yet removed";
  EXPECT_TRUE(h.journal_entry("CL"));
  // Heartbeat and forced printers report first, a claim at the end.
  EXPECT_EQ(api_count(h.backend, "POST", "/heartbeat"), 1u);
  EXPECT_EQ(api_count(h.backend, "POST", "/printers"), 1u);
  EXPECT_EQ(api_count(h.backend, "POST", "/jobs/claim"), 1u);
}

// The record a download call gives back for a claimed job: a fresh link, on printer Office.
json::Json fresh_record(const api::ClaimedJob& job) {
  // The file size and the link are read without a check, so the job passed in must have both. The
  // token is fixed to that of "J1", the one id used with this record.
  return {{"id", job.id},
          {"claim_token", "srv-J1"},
          {"status", "transferring"},
          {"printer_system_name", "Office"},
          {"copies", 1},
          {"page_count", 1},
          {"options", json::Json::object()},
          {"file_size", *job.file_size},
          {"download_url", *job.download_url}};
}

TEST(Sync, AFreshDownloadLinkResumesAClaimedJobInANewTask) {
  EngineHarness h;
  script_idle_backend(h.backend);
  auto e = h.engine();
  upsert(h, "J1", Phase::claimed());
  api::ClaimedJob job = h.job("J1");
  json::Json fresh{{"job", fresh_record(job)}};
  h.backend.on_api("GET", "/jobs/inflight", Reply::json(inflight({flying("J1", "transferring")})));
  h.backend.on_api("POST", "/jobs/J1/download", Reply::json(fresh));
  h.run(sync(e));
  // The sync returns while the resumed job still runs in its own task, so the print has to be
  // waited for.
  ASSERT_TRUE(h.printers->wait_for_prints(1, 5s)) << "the resumed job was not printed";
  // The task runs beside the test: let it finish before the fixtures go.
  auto completed = [&] {
    auto reports = h.reports("J1");
    return !reports.empty() && reports.back().first == "completed";
  };
  EXPECT_TRUE(tavrel::test::wait_until(completed, 10s));
}

// The fresh record of a resumed job is checked as a claim is: one that names an over-long
// printer, a token past its bound or another job starts no task and is left for the next sync
// (nothing released, nothing reported, the journal entry kept), with one WARN.
TEST(Sync, AResumedJobsFreshRecordIsCheckedAsAClaimIs) {
  struct Case {
    const char* name;
    // Changes one field of a record that is otherwise good, so that nothing else can be the cause
    // of the refusal.
    std::function<void(json::Json&)> spoil;
    std::string warning;
  };
  // One byte over the bound, the smallest length that is refused; the token row does the same with
  // its own bound.
  const std::size_t over = kMaxOutsideIdBytes + 1;
  const Case cases[] = {
      {"printer", [&](json::Json& j) { j["printer_system_name"] = std::string(over, 'p'); },
       "printer name of " + std::to_string(over) + " bytes refused (at most " +
           std::to_string(kMaxOutsideIdBytes) + ")"},
      {"other id", [](json::Json& j) { j["id"] = "J2"; }, "the record names another job id"},
      {"token", [](json::Json& j) { j["claim_token"] = std::string(kMaxClaimTokenBytes + 1, 't'); },
       "claim token of " + std::to_string(kMaxClaimTokenBytes + 1) + " bytes refused (at most " +
           std::to_string(kMaxClaimTokenBytes) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    script_idle_backend(h.backend);
    auto e = h.engine();
    upsert(h, "J1", Phase::claimed());
    api::ClaimedJob job = h.job("J1");
    json::Json fresh = fresh_record(job);
    c.spoil(fresh);
    h.backend.on_api("GET", "/jobs/inflight",
                     Reply::json(inflight({flying("J1", "transferring")})));
    h.backend.on_api("POST", "/jobs/J1/download", Reply::json({{"job", fresh}}));
    log::Capture capture;
    h.run(sync(e));
    // The whole list of WARN lines is compared, so a second warning fails the test as much as a
    // wrong text does.
    EXPECT_EQ(
        capture.lines("WARN", log::kEngine),
        std::vector<std::string>{"WARN tavrel_core::engine: resumed job J1 refused: " + c.warning});
    EXPECT_EQ(active_job_count(*e), 0u);
    EXPECT_THAT(job_calls(h.backend), ElementsAre("/jobs/J1/download"));
    auto entry = h.journal_entry("J1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->phase, Phase::claimed());
    // The token in the journal is still the old one: nothing from the refused record was stored,
    // although that record carried a new token.
    EXPECT_EQ(entry->claim_token, "tok-J1");
    EXPECT_TRUE(h.printers->prints().empty());
  }
}

// An in-flight list naming thousands of jobs with over-long ids or tokens: none is touched, one
// WARN for the list, and a job of the list that fits is still reconciled.
TEST(Sync, AnInFlightListOfManyRefusedJobsGivesOneWarning) {
  EngineHarness h;
  script_idle_backend(h.backend);
  std::vector<json::Json> jobs;
  for (int i = 0; i < 2000; ++i) {  // under the 4 MiB a reply may hold
    // The same id comes 2000 times and each one is counted. The other 2000 jobs have short ids of
    // their own and only the token is too long, which makes the 4000 of the warning.
    jobs.push_back(flying(std::string(kMaxOutsideIdBytes + 1, 'a'), "transferring"));
    json::Json with_huge_token = flying("T" + std::to_string(i), "transferring");
    with_huge_token["claim_token"] = std::string(kMaxClaimTokenBytes + 1, 't');
    jobs.push_back(with_huge_token);
  }
  // Last in the list, so it is reached only if the refused jobs before it do not end the run. It
  // has no journal entry and is "transferring", hence the release.
  jobs.push_back(flying("OK", "transferring"));
  h.backend.on_api("GET", "/jobs/inflight", Reply::json(inflight(jobs)));
  h.backend.on_api("POST", "/jobs/OK/release", Reply::json(json::Json::object()));
  log::Capture capture;
  h.run(sync(h.engine()));
  EXPECT_EQ(capture.lines("WARN", log::kEngine),
            std::vector<std::string>{
                "WARN tavrel_core::engine: in-flight jobs passed over: 4000 with a job id over " +
                std::to_string(kMaxOutsideIdBytes) + " bytes or a claim token over " +
                std::to_string(kMaxClaimTokenBytes) + " bytes"});
  EXPECT_THAT(job_calls(h.backend), ElementsAre("/jobs/OK/release"));
}

// None of these jobs is in flight. Entries that are not final are dropped, unless the job is in
// the active set, as "running" is; finals stay, reported or not.
TEST(Sync, StaleEntriesGoDoneEntriesStay) {
  EngineHarness h;
  script_idle_backend(h.backend);
  auto e = h.engine();
  upsert(h, "gone-submitted", Phase::submitted("7"));
  upsert(h, "gone-claimed", Phase::claimed());
  upsert(h, "gone-done", Phase::done("completed", true));
  upsert(h, "gone-unreported", Phase::done("failed"));
  upsert(h, "running", Phase::claimed());
  e->active.lock()->ids.insert("running");
  // The unreported final is sent by the heartbeat that is part of a sync, so its report needs an
  // answer.
  accept_reports(h.backend, {"gone-unreported"});
  h.run(sync(e));
  std::vector<std::string> left;
  for (const auto& [id, entry] : e->journal.lock()->entries()) left.push_back(id);
  EXPECT_THAT(left, ElementsAre("gone-done", "gone-unreported", "running"));
  EXPECT_EQ(api_count(h.backend, "POST", "/jobs/claim"), 1u);
}

// Of the failures only the one this agent makes itself, a reply too large to read, gives a
// line: it comes back at every sync, and nothing else would say why no job is reconciled.
TEST(Sync, AFailedInFlightQueryReconcilesNothingButStillClaims) {
  struct Case {
    const char* name;
    Reply reply;
    bool revoked;
    std::vector<std::string> warned;
  };
  const std::string cap = std::to_string(api::HttpRequest::kMaxReplyBytes);
  // The first two rows have the same error text and differ only in the status code: 401 marks the
  // account as revoked, 500 does not.
  const std::vector<Case> cases = {
      {"500", Reply::json({{"error", "revoked"}}, 500), false, {}},
      {"401", Reply::json({{"error", "revoked"}}, 401), true, {}},
      {"over 4 MiB",
       Reply::text(R"({"jobs":[],"pad":")" + std::string(api::HttpRequest::kMaxReplyBytes, 'x') +
                   R"("})"),
       false,
       {"WARN tavrel_core::engine: in-flight jobs not read: reply body larger than " + cap +
        " bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    script_idle_backend(h.backend);
    auto e = h.engine();
    // A successful query with an empty list would remove this entry. That it stays shows that a
    // failed query is not taken for "nothing in flight"; the oversized reply, too, holds an empty
    // list.
    upsert(h, "gone-submitted", Phase::submitted("7"));
    h.backend.on_api("GET", "/jobs/inflight", c.reply);
    log::Capture capture;
    h.run(sync(e));
    EXPECT_TRUE(h.journal_entry("gone-submitted"));
    EXPECT_THAT(job_calls(h.backend), IsEmpty());
    // The claim at the end does not depend on the query: it is made once in each row, even after
    // the 401.
    EXPECT_EQ(api_count(h.backend, "POST", "/jobs/claim"), 1u);
    EXPECT_EQ(e->revoked_signal.ready(), c.revoked);
    EXPECT_EQ(capture.lines("WARN", log::kEngine), c.warned);
  }
}

}  // namespace
}  // namespace tavrel::engine::test
