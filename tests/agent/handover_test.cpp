// A computer paired again, unpaired then paired, or revoked then paired while one of its jobs
// waits in a stopped queue, or while its print call is still under way: the new engine starts
// once the journal says "submitted", heartbeats and claims without waiting for any timer, takes
// the old job over (watching its spooler job to its end, cancelling it when the phone asks), the
// job is printed once and the backend hears one final status, from the new engine. Real engines
// and the fake backend, with the scripted printer or the private cupsd, whose queue is disabled.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "agent_fixture.hpp"
#include "common/files.hpp"
#include "cups_fixture.hpp"
#include "engine/engine_loop.hpp"
#include "printing/cups/cups_print_backend.hpp"
#include "state/registry.hpp"
#include "state/unpair.hpp"
#include "waiting_job.hpp"

namespace tavrel::agent {
namespace {

using namespace std::chrono_literals;

using test::AgentFixture;
using test::count_from;
using test::from;
using test::Reply;
using test::Request;

// The CUPS jobs of the private scheduler, finished ones included.
std::size_t cups_jobs(const test::PrivateCups& cups) {
  auto listed = cups.run({"lpstat", "-W", "all", "-o"});
  return static_cast<std::size_t>(std::count(listed.output.begin(), listed.output.end(), '\n'));
}

// How the job ends: cancelled from the phone under the new engine, completed under it, or
// (completed, or cancelled under cups) under it after the old engine was halted inside its
// print call.
enum class Ending { Cancel, Completion, HaltDuringPrint };

const char* name_of(Ending e) {
  switch (e) {
    case Ending::Cancel:
      return "cancel";
    case Ending::Completion:
      return "completion";
    case Ending::HaltDuringPrint:
      return "halt during the print";
  }
  return "";
}

// `cups`: the private scheduler to print through, its queue disabled; none: the scripted printer.
void take_over(test::PrivateCups* cups, const std::string& way, Ending ending) {
  // The journal file as the new engine found it: read at its first heartbeat, which comes after
  // it has read the journal. Declared first: the backend's handlers may run until `fx` ends.
  std::mutex journal_mu;
  std::optional<std::string> journal_at_start;
  std::atomic<bool> revoke_old{false};  // the old token is refused from then on
  // Each engine as it starts: its halt and its heartbeat period; the old engine's first.
  struct Started {
    std::shared_ptr<async::Latch> halt;
    std::chrono::steady_clock::duration heartbeat;
  };
  std::mutex started_mu;
  std::vector<Started> started;
  AgentFixture fx;
  // The clock stands still from the start, so that no step leans on a timer the test does not
  // move: the old engine is halted inside its print or its watch, and the new engine heartbeats
  // and claims as soon as the old one has ended (after its print, when that was under way).
  fx.clock.emplace();
  const auto t0 = fx.clock->now();
  fx.engine_loop = [&](std::shared_ptr<engine::Engine> e, engine::SignalReceiver rx) {
    {
      std::lock_guard lock(started_mu);
      started.push_back({e->halt, e->timings.heartbeat_interval});
    }
    return engine::run_engine(std::move(e), std::move(rx));
  };
  const auto old_engine = [&] {
    std::lock_guard lock(started_mu);
    return started.empty() ? std::optional<Started>() : std::optional<Started>(started.front());
  };
  fx.timings.engine.spooler_poll_interval = 100ms;
  // Heartbeats of milliseconds: the new engine's cancel comes with one.
  fx.timings.heartbeat_unit = 1ms;
  std::string printer = "Office";
  std::size_t cups_jobs_before = 0;
  if (cups) {
    printer = test::PrivateCups::kIppQueue;
    cups_jobs_before = cups_jobs(*cups);
    fx.print_backend = std::make_shared<printing::cups::CupsPrintBackend>(cups->server());
  } else {
    fx.printer->set_printers({test::FakePrintBackend::printer("Office")});
    fx.printer->script_print(std::string("90"), ending == Ending::HaltDuringPrint
                                                    ? test::FakePrintBackend::Hold::Yes
                                                    : test::FakePrintBackend::Hold::No);
    fx.printer->script_status(
        "90", {printing::OsJobStatus{printing::OsJobStatus::Spooling{}}});  // a paused queue
  }
  {
    test::WaitingJobHooks hooks;
    hooks.heartbeat = [&](const Request& r) -> std::optional<Reply> {
      if (from(r, "tok-2")) {
        std::lock_guard lock(journal_mu);
        if (!journal_at_start) {
          journal_at_start = read_whole(fx.dir.path() / "journal-a.json").value_or("");
        }
      }
      if (revoke_old && from(r, "tok")) return Reply::json({{"error", "revoked"}}, 401);
      return std::nullopt;
    };
    hooks.status = [cups, ending](const Request& r) {
      // The scheduler stops answering before the old engine's print call reaches it.
      if (cups && ending == Ending::HaltDuringPrint && r.json().value("status", "") == "sending" &&
          from(r, "tok")) {
        cups->freeze(true);
      }
    };
    auto job = test::serve_waiting_job(fx.backend, printer, std::move(hooks));

    fx.build({fx.registration("a", "tok")});
    start_agent(fx.shared, fx.app);
    // A held print returns at the latest when the test ends, so that the engines can end.
    struct ReturnPrint {
      std::function<void()> go;
      ~ReturnPrint() { go(); }
    } return_print{[&] {
      if (cups) {
        cups->freeze(false);
      } else {
        fx.printer->release_prints();
      }
    }};
    if (ending == Ending::HaltDuringPrint) {
      auto in_print = [&] {
        // Under cups, the print call follows the "submitting" record at once and meets the
        // frozen scheduler.
        if (cups) {
          return read_whole(fx.dir.path() / "journal-a.json")
                     .value_or("")
                     .find(R"("phase":{"phase":"submitting")") != std::string::npos;
        }
        return fx.printer->held_prints() > 0;
      };
      ASSERT_TRUE(fx.wait(in_print, 10s)) << "the print never started";
    } else {
      auto sent_to_spooler = [&] {
        if (cups) return cups_jobs(*cups) == cups_jobs_before + 1;
        return !fx.printer->status_calls().empty();
      };
      ASSERT_TRUE(fx.wait(sent_to_spooler, 10s)) << "the job never reached the queue";
      // The old engine's watch is under way: it waits for its next query.
      ASSERT_TRUE(fx.clock->wait_for_deadline(t0 + fx.timings.engine.spooler_poll_interval))
          << "waits for: " << fx.clock->describe_deadlines(t0);
    }

    if (way == "unpair-then-pair") {
      ASSERT_EQ(fx.spawn(unpair(fx.app, fx.shared, "a")).wait_for(10s), std::future_status::ready);
    } else if (way == "revoke-then-pair") {
      // The old engine learns of it from its next heartbeat's answer.
      revoke_old = true;
      ASSERT_TRUE(old_engine());
      const auto heartbeat_at = t0 + old_engine()->heartbeat;
      ASSERT_TRUE(fx.clock->wait_for_deadline(heartbeat_at))
          << "waits for: " << fx.clock->describe_deadlines(t0);
      fx.clock->advance_to(heartbeat_at);
      ASSERT_TRUE(fx.wait([&] { return fx.engine_ids().empty(); }, 10s)) << "not revoked";
    }
    start_engine(fx.shared, fx.app, fx.registration("a", "tok-2"));
    if (ending == Ending::HaltDuringPrint) {
      // The print returns only once the old engine is halted, whichever way the halt comes.
      ASSERT_TRUE(fx.wait([&] { return old_engine() && old_engine()->halt->is_set(); }, 10s))
          << "the old engine was never halted";
      return_print.go();
    }
    ASSERT_TRUE(fx.wait(
        [&] {
          return count_from(fx.backend.api_requests("POST", "/heartbeat"), "tok-2") > 0 &&
                 count_from(fx.backend.api_requests("POST", "/jobs/claim"), "tok-2") > 0;
        },
        10s))
        << "waits for: " << fx.clock->describe_deadlines(fx.clock->now());
    // Let go, once the steady clock it gives way to is past where the test moved it (never back
    // under the engines, which outlive the hold): a wait begun meanwhile ends no later than it
    // would have, and the new engine's watch and heartbeats now run on their own.
    ASSERT_TRUE(fx.wait([&] { return std::chrono::steady_clock::now() >= fx.clock->now(); }));
    fx.clock.reset();
    {
      std::lock_guard lock(journal_mu);
      ASSERT_TRUE(journal_at_start);
      EXPECT_NE(journal_at_start->find(R"("phase":{"phase":"submitted")"), std::string::npos)
          << "the journal the new engine started from: " << *journal_at_start;
    }

    // It resumed the old job from the journal ("submitted") and watches its spooler job.
    ASSERT_TRUE(fx.wait(
        [&] {
          return count_from(fx.backend.api_requests("POST", "/jobs/J1/download"), "tok-2") > 0;
        },
        5s));
    if (!cups) {
      const std::size_t queries = fx.printer->status_calls().size();
      ASSERT_TRUE(fx.printer->wait_for_status_calls(queries + 2, 5s));
    }

    // The scheduler's filters cannot print the test file (no real PDF): under cups a job ends by
    // a cancel.
    const bool cancel_at_end = ending == Ending::Cancel || cups;
    if (cancel_at_end) {
      // Cancelled from the phone: the new engine's watch deletes the spooler job.
      job->phone_cancels = true;
      if (!cups) {
        ASSERT_TRUE(fx.wait([&] { return !fx.printer->cancels().empty(); }, 5s));
        fx.printer->script_status("90", {printing::OsJobStatus{printing::OsJobStatus::Deleted{}}});
      }
    } else {
      fx.printer->script_status("90", {printing::OsJobStatus{printing::OsJobStatus::Completed{}}});
    }
    auto finals = [&] {
      std::vector<json::Json> out;
      for (const auto& r : fx.backend.api_requests("POST", "/jobs/J1/status")) {
        auto body = r.json();
        if (body.value("status", "") != "sending") out.push_back(body);
      }
      return out;
    };
    ASSERT_TRUE(fx.wait([&] { return !finals().empty(); }, 5s));
    // Heartbeats come every 60 ms: a report sent twice would be sent within this.
    EXPECT_FALSE(fx.wait([&] { return finals().size() > 1; }, 300ms));
    const auto reported = finals();
    std::string sent;
    for (const auto& r : fx.backend.api_requests("POST", "/jobs/J1/status")) {
      sent += r.header("authorization").value_or("") + " " + r.json().dump() + "\n";
    }
    ASSERT_EQ(reported.size(), 1u) << "one final status; sent:\n" << sent;
    if (cancel_at_end) {
      EXPECT_EQ(reported[0].value("status", ""), "cancelled");
      EXPECT_EQ(reported[0]["detail"].value("error_code", ""), "cancelled_by_user");
    } else {
      EXPECT_EQ(reported[0].value("status", ""), "completed") << sent;
    }
    EXPECT_TRUE(from(fx.backend.api_requests("POST", "/jobs/J1/status").back(), "tok-2")) << sent;
    if (cups) {
      EXPECT_EQ(cups_jobs(*cups), cups_jobs_before + 1) << "handed to the spooler once";
    } else {
      EXPECT_EQ(fx.printer->prints().size(), 1u) << "printed once";
    }
    EXPECT_TRUE(fx.backend.api_requests("POST", "/jobs/J1/release").empty());

    EXPECT_TRUE(fx.halt_engines_and_wait());
  }
}

constexpr Ending kEndings[] = {Ending::Cancel, Ending::Completion, Ending::HaltDuringPrint};

TEST(Handover, ANewEngineTakesOverAJobWaitingInAStoppedQueue) {
  for (const Ending ending : kEndings) {
    for (const std::string way : {"re-pair", "unpair-then-pair", "revoke-then-pair"}) {
      SCOPED_TRACE(way + ", " + name_of(ending));
      take_over(nullptr, way, ending);
    }
  }
}

TEST(Handover, ANewEngineTakesOverAJobWaitingInADisabledCupsQueue) {
  auto started = test::PrivateCups::start();
  ASSERT_TRUE(started) << started.error().chain();
  std::unique_ptr<test::PrivateCups> cups = std::move(*started);
  // Its jobs stay pending, as in a paused or offline queue.
  ASSERT_EQ(cups->run({"cupsdisable", test::PrivateCups::kIppQueue}).exit_code, 0);
  for (const Ending ending : {Ending::Cancel, Ending::HaltDuringPrint}) {
    for (const std::string way : {"re-pair", "unpair-then-pair", "revoke-then-pair"}) {
      SCOPED_TRACE(way + ", " + name_of(ending));
      take_over(cups.get(), way, ending);
    }
  }
}

}  // namespace
}  // namespace tavrel::agent
