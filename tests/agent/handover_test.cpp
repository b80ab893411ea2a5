// A computer paired again, unpaired then paired, or revoked then paired while one of its jobs
// waits in a stopped queue: the new engine heartbeats and claims within 5 seconds, takes the
// old job over from the journal (watching its spooler job, cancelling it when the phone asks)
// and the job is printed once. Real engines and the fake backend, with the scripted printer or
// the private cupsd, whose queue is disabled.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>

#include "agent_fixture.hpp"
#include "cups_fixture.hpp"
#include "printing/cups/cups_print_backend.hpp"
#include "state/registry.hpp"
#include "state/unpair.hpp"

namespace tavrel::agent {
namespace {

using namespace std::chrono_literals;

using test::AgentFixture;
using test::Reply;
using test::Request;
using Clock = std::chrono::steady_clock;

bool from(const Request& r, const std::string& token) {
  return r.header("authorization") == "Bearer " + token;
}

std::size_t count_from(const std::vector<Request>& requests, const std::string& token) {
  return std::count_if(requests.begin(), requests.end(),
                       [&](const Request& r) { return from(r, token); });
}

// The CUPS jobs of the private scheduler, finished ones included.
std::size_t cups_jobs(const test::PrivateCups& cups) {
  auto listed = cups.run({"lpstat", "-W", "all", "-o"});
  return static_cast<std::size_t>(std::count(listed.output.begin(), listed.output.end(), '\n'));
}

// `cups`: the private scheduler to print through, its queue disabled; none: the scripted printer.
void take_over(test::PrivateCups* cups, const std::string& way) {
  AgentFixture fx;
  fx.real_engine_loop = true;
  fx.timings.engine.spooler_poll_interval = 100ms;
  std::string printer = "Office";
  std::size_t cups_jobs_before = 0;
  if (cups) {
    printer = test::PrivateCups::kIppQueue;
    cups_jobs_before = cups_jobs(*cups);
    fx.print_backend = std::make_shared<printing::cups::CupsPrintBackend>(cups->server());
  } else {
    fx.printer->set_printers({test::FakePrintBackend::printer("Office")});
    fx.printer->script_print(std::string("90"));
    fx.printer->script_status(
        "90", {printing::OsJobStatus{printing::OsJobStatus::Spooling{}}});  // a paused queue
  }
  {
    auto file = fx.backend.serve_file("/files/J1.pdf", test::FileSpec::of("%PDF-1.7 job"));
    const json::Json job{{"id", "J1"},
                         {"claim_token", "c1"},
                         {"status", "transferring"},
                         {"printer_system_name", printer},
                         {"copies", 1},
                         {"page_count", 1},
                         {"options", json::Json::object()},
                         {"download_url", file.url}};
    std::atomic<bool> revoke_old{false}, phone_cancels{false}, claimed{false};
    fx.backend.on_api("POST", "/heartbeat", [&](const Request& r) {
      if (revoke_old && from(r, "tok")) return Reply::json({{"error", "revoked"}}, 401);
      json::Json cancels = json::Json::array();
      if (phone_cancels) cancels.push_back("J1");
      return Reply::json({{"queued", 0}, {"cancel_job_ids", cancels}});
    });
    fx.backend.on_api("POST", "/printers", Reply::json(json::Json::object()));
    fx.backend.on_api("POST", "/offline", Reply::json(json::Json::object()));
    fx.backend.on_api("GET", "/jobs/inflight", [&](const Request&) {
      json::Json jobs = json::Json::array();
      if (claimed) {
        jobs.push_back({{"id", "J1"},
                        {"status", "printing"},
                        {"claim_token", "c1"},
                        {"cancel_requested", false}});
      }
      return Reply::json({{"jobs", jobs}});
    });
    fx.backend.on_api("POST", "/jobs/claim", [&](const Request&) {
      if (claimed.exchange(true)) return Reply::json({{"job", nullptr}});
      return Reply::json({{"job", job}});
    });
    fx.backend.on_api("POST", "/jobs/J1/download", Reply::json({{"job", job}}));
    fx.backend.on_api("POST", "/jobs/J1/status",
                      Reply::json({{"job", {{"status", "sending"}, {"cancel_requested", false}}}}));

    fx.build({fx.registration("a", "tok")});
    start_agent(fx.shared, fx.app);
    auto sent_to_spooler = [&] {
      if (cups) return cups_jobs(*cups) == cups_jobs_before + 1;
      return !fx.printer->status_calls().empty();
    };
    ASSERT_TRUE(fx.wait(sent_to_spooler, 10s)) << "the job never reached the queue";
    std::this_thread::sleep_for(100ms);  // the old engine's watch is under way

    const auto t0 = Clock::now();
    if (way == "re-pair") {
      start_engine(fx.shared, fx.app, fx.registration("a", "tok-2"));
    } else if (way == "unpair-then-pair") {
      std::promise<void> unpaired;
      fx.app->runtime().spawn(
          [](AppPtr app, SharedPtr shared, std::promise<void>* p) -> async::Task<void> {
            co_await unpair(std::move(app), std::move(shared), "a");
            p->set_value();
          }(fx.app, fx.shared, &unpaired));
      ASSERT_EQ(unpaired.get_future().wait_for(10s), std::future_status::ready);
      start_engine(fx.shared, fx.app, fx.registration("a", "tok-2"));
    } else {
      revoke_old = true;
      ASSERT_TRUE(fx.wait([&] { return fx.engine_ids().empty(); }, 10s)) << "not revoked";
      start_engine(fx.shared, fx.app, fx.registration("a", "tok-2"));
    }

    // The new engine heartbeats and claims within 5 seconds of the replacement.
    ASSERT_TRUE(fx.wait(
        [&] {
          return count_from(fx.backend.api_requests("POST", "/heartbeat"), "tok-2") > 0 &&
                 count_from(fx.backend.api_requests("POST", "/jobs/claim"), "tok-2") > 0;
        },
        5s));
    EXPECT_LT(Clock::now() - t0, 5s);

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

    // Cancelled from the phone: the new engine's watch deletes the spooler job.
    phone_cancels = true;
    if (!cups) {
      ASSERT_TRUE(fx.wait([&] { return !fx.printer->cancels().empty(); }, 5s));
      fx.printer->script_status("90", {printing::OsJobStatus{printing::OsJobStatus::Deleted{}}});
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
    std::this_thread::sleep_for(200ms);
    const auto reported = finals();
    ASSERT_EQ(reported.size(), 1u) << "one final status";
    EXPECT_EQ(reported[0].value("status", ""), "cancelled");
    EXPECT_EQ(reported[0]["detail"].value("error_code", ""), "cancelled_by_user");
    EXPECT_TRUE(from(fx.backend.api_requests("POST", "/jobs/J1/status").back(), "tok-2"));
    if (cups) {
      EXPECT_EQ(cups_jobs(*cups), cups_jobs_before + 1) << "handed to the spooler once";
    } else {
      EXPECT_EQ(fx.printer->prints().size(), 1u) << "printed once";
    }
    EXPECT_TRUE(fx.backend.api_requests("POST", "/jobs/J1/release").empty());

    // Every engine ends before the run time goes: none may still wait for a request then.
    std::vector<std::shared_ptr<EngineDone>> ends;
    {
      auto state = fx.shared->guarded.lock();
      for (auto& slot : state->accounts) slot.halt->set();
      for (const auto& [id, end] : state->last_engine) ends.push_back(end);
    }
    EXPECT_TRUE(fx.wait(
        [&] { return std::all_of(ends.begin(), ends.end(), [](auto& e) { return e->is_done(); }); },
        5s));
  }
}

TEST(Handover, ANewEngineTakesOverAJobWaitingInAStoppedQueue) {
  for (const std::string way : {"re-pair", "unpair-then-pair", "revoke-then-pair"}) {
    SCOPED_TRACE(way);
    take_over(nullptr, way);
  }
}

TEST(Handover, ANewEngineTakesOverAJobWaitingInADisabledCupsQueue) {
  auto started = test::PrivateCups::start();
  ASSERT_TRUE(started) << started.error().chain();
  std::unique_ptr<test::PrivateCups> cups = std::move(*started);
  // Its jobs stay pending, as in a paused or offline queue.
  ASSERT_EQ(cups->run({"cupsdisable", test::PrivateCups::kIppQueue}).exit_code, 0);
  for (const std::string way : {"re-pair", "unpair-then-pair", "revoke-then-pair"}) {
    SCOPED_TRACE(way);
    take_over(cups.get(), way);
  }
}

}  // namespace
}  // namespace tavrel::agent
