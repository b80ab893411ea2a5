// The crash harness: the program is killed (SIGKILL) at a given moment of a job's road and
// started again; every job must then end once, with the outcome the journal's phase at the
// kill calls for, and never reach the printer twice.
//
// Runs per moment: TAVREL_CRASH_RUNS (2 unless set; see README.md for the full run).

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "e2e_fixture.hpp"

namespace tavrel::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

enum class Moment { Download, SendingHeld, InsidePrint, Printing, ProgressHeld, FinalHeld };

struct MomentCase {
  const char* name;
  Moment moment;
  // The journal phases the kill may find the job in at this moment.
  std::set<std::string> phases;
};

void PrintTo(const MomentCase& c, std::ostream* os) {
  *os << c.name;
}

// What the service must get after the restart, by the phase the kill left in the journal.
struct Expected {
  std::string status;
  std::optional<std::string> error_code;
  int prints;
};

Expected expected_for(const std::string& phase) {
  if (phase == "submitting") return {"uncertain", "agent_interrupted", 1};
  // claimed: the run starts again from the download; submitted: the spooler's job is watched
  // to its end; done: the stored report is sent again.
  return {"completed", std::nullopt, 1};
}

int crash_runs() {
  const char* v = std::getenv("TAVREL_CRASH_RUNS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 2;
}

class CrashHarness : public EndToEnd, public ::testing::WithParamInterface<MomentCase> {
 protected:
  // Sets the trap of the moment for the next job; gives the job's plan.
  JobSpec arm(Moment m) {
    JobSpec plan;
    switch (m) {
      case Moment::Download:
        plan.stall_first_download = true;
        break;
      case Moment::SendingHeld:
        service_->hold_status("sending");
        break;
      case Moment::InsidePrint:
        // The scheduler freezes the moment the job is confirmed, before the agent hears it:
        // its print call then waits for an answer, with the journal at "submitting".
        service_->before_status([cups = cups_.get()](const std::string& status) {
          if (status == "sending") cups->freeze(true);
        });
        break;
      case Moment::Printing:
        hold_printer(true);
        break;
      case Moment::ProgressHeld:
        hold_printer(true);
        service_->hold_status("printing");
        break;
      case Moment::FinalHeld:
        service_->hold_status("completed");
        break;
    }
    return plan;
  }

  bool reached(Moment m, const std::string& id, std::size_t printed_before) {
    auto held = [&] { return service_->job(id)->held > 0; };
    switch (m) {
      case Moment::Download:
        return wait_until(
            [&] {
              return !service_->http().requests("GET", "/files/" + id + "-stall.pdf").empty() &&
                     fs::exists(spool_dir() / "pc-1" / ("job-" + id + ".pdf"));
            },
            60s);
      case Moment::InsidePrint:
        return wait_until([&] { return phase_of("pc-1", id) == "submitting"; }, 60s);
      case Moment::Printing:
        return wait_until([&] { return printed().size() > printed_before; }, 60s);
      default:
        return wait_until(held, 60s);
    }
  }
};

TEST_P(CrashHarness, EveryJobEndsOnceAndPrintsAtMostOnce) {
  const MomentCase& c = GetParam();
  const int runs = crash_runs();
  start_agent();
  pair(1);

  std::map<std::string, int> outcomes;
  std::map<std::string, int> kill_phases;
  std::vector<int> prints;
  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::size_t printed_before = printed().size();
    const std::size_t joins_before = service_->joins(1);
    const std::string id = service_->add_job("pc-1", arm(c.moment));
    ASSERT_TRUE(service_->broadcast_jobs(1));
    ASSERT_TRUE(reached(c.moment, id, printed_before)) << agent_log();

    const std::string phase = phase_of("pc-1", id);
    kill_agent();
    service_->before_status(nullptr);
    cups_->freeze(false);
    ++kill_phases[phase.empty() ? "none" : phase];
    EXPECT_TRUE(c.phases.count(phase)) << "phase at the kill: " << phase;
    service_->hold_status(std::nullopt);

    start_agent();
    ASSERT_TRUE(service_->wait_joins(1, joins_before + 1, 30s)) << agent_log();
    hold_printer(false);
    ASSERT_TRUE(service_->wait_job(
        id, [](const JobRecord& j) { return j.final() || !j.releases.empty(); }, 120s))
        << agent_log();
    ASSERT_TRUE(wait_cups_idle(30s));

    const JobRecord job = *service_->job(id);
    const Expected want = expected_for(phase);
    const int printed_now = static_cast<int>(printed().size() - printed_before);
    prints.push_back(printed_now);
    outcomes[job.status + (job.details.empty() || !job.details.back().contains("error_code")
                               ? ""
                               : "/" + job.details.back()["error_code"].get<std::string>())]++;
    EXPECT_TRUE(job.releases.empty()) << "released: " << job.releases.front();
    EXPECT_EQ(job.status, want.status);
    EXPECT_LE(printed_now, 1) << "printed twice";
    // Killed inside the print call, the request may or may not have reached the scheduler
    // whole: printed once or not at all, and reported "uncertain" either way.
    if (c.moment != Moment::InsidePrint) {
      EXPECT_EQ(printed_now, want.prints);
    }
    // Every final report the service took says the same.
    std::set<std::string> finals;
    for (std::size_t i = 0; i < job.statuses.size(); ++i) {
      if (job.statuses[i] == "completed" || job.statuses[i] == "failed" ||
          job.statuses[i] == "cancelled" || job.statuses[i] == "uncertain") {
        finals.insert(job.statuses[i]);
        if (want.error_code) {
          EXPECT_EQ(job.details[i].value("error_code", Json()), *want.error_code);
        }
      }
    }
    EXPECT_EQ(finals.size(), 1u);
    EXPECT_TRUE(wait_until([&] { return phase_of("pc-1", id) == "done"; }, 10s));
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(spool_dir() / "pc-1"); }, 10s));
  }

  std::ostringstream figures;
  figures << "crash figures: moment=" << c.name << " runs=" << runs << " prints-per-job=";
  for (std::size_t i = 0; i < prints.size(); ++i) figures << (i ? "," : "") << prints[i];
  figures << " outcomes=";
  for (const auto& [o, n] : outcomes) figures << o << "x" << n << " ";
  figures << "phase-at-kill=";
  for (const auto& [p, n] : kill_phases) figures << p << "x" << n << " ";
  std::cout << figures.str() << std::endl;
  RecordProperty("figures", figures.str());
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CrashHarness,
    ::testing::Values(MomentCase{"download", Moment::Download, {"claimed"}},
                      MomentCase{"sending_held", Moment::SendingHeld, {"claimed"}},
                      MomentCase{"inside_print", Moment::InsidePrint, {"submitting"}},
                      MomentCase{"printing", Moment::Printing, {"submitting", "submitted"}},
                      MomentCase{"progress_held", Moment::ProgressHeld, {"submitted"}},
                      MomentCase{"final_held", Moment::FinalHeld, {"done"}}),
    [](const ::testing::TestParamInfo<MomentCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavrel::test
