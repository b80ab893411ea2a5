// CupsPrintBackend against a private cupsd with an IPP printer and a file queue.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "cups_fixture.hpp"
#include "pdf_fixture.hpp"
#include "printing/cups/cups_print_backend.hpp"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;

class CupsBackend : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = PrivateCups::start();
    ASSERT_TRUE(started) << started.error().chain();
    cups_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cups_, nullptr);
    backend_ = std::make_unique<CupsPrintBackend>(cups_->server());
  }

  std::optional<PrinterInfo> printer(const std::string& name) {
    auto printers = backend_->list_printers();
    EXPECT_TRUE(printers) << printers.error().chain();
    if (!printers) return std::nullopt;
    for (const auto& p : *printers) {
      if (p.system_name == name) return p;
    }
    return std::nullopt;
  }

  // Submits through lp with extra arguments; gives the job id.
  std::string lp(std::vector<std::string> args) {
    std::vector<std::string> argv = {"lp", "-d", PrivateCups::kIppQueue};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(write_pdf(cups_->dir(), 1).string());
    auto r = cups_->run(argv);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.output, m, std::regex("request id is [^ ]+-([0-9]+)")))
        << r.output;
    return m.size() > 1 ? m[1].str() : "";
  }

  // Polls the job until `done` says so (or 20 s pass); gives every distinct status seen.
  std::vector<OsJobStatus> follow(const std::string& id,
                                  const std::function<bool(const OsJobStatus&)>& done) {
    std::vector<OsJobStatus> seen;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto s = backend_->job_status(PrivateCups::kIppQueue, id);
      EXPECT_TRUE(s) << s.error().chain();
      if (!s) break;
      if (seen.empty() || seen.back().value.index() != s->value.index()) seen.push_back(*s);
      if (done(*s)) break;
      std::this_thread::sleep_for(50ms);
    }
    return seen;
  }

  static PrivateCups* cups_;
  std::unique_ptr<CupsPrintBackend> backend_;
};

PrivateCups* CupsBackend::cups_ = nullptr;

TEST_F(CupsBackend, ListsBothQueuesWithTheirCapabilitiesAndTheDefault) {
  ASSERT_EQ(cups_->run({"lpadmin", "-d", PrivateCups::kFileQueue}).exit_code, 0);
  auto eve = printer(PrivateCups::kIppQueue);
  auto file = printer(PrivateCups::kFileQueue);
  ASSERT_TRUE(eve && file);

  EXPECT_EQ(eve->state, PrinterState::Idle);
  EXPECT_TRUE(eve->alerts.empty());
  EXPECT_FALSE(eve->is_default);
  EXPECT_EQ(eve->capabilities.duplex, true);  // ippeveprinter -2
  EXPECT_EQ(eve->capabilities.color, false);  // it reports a monochrome printer
  EXPECT_GT(eve->capabilities.max_copies.value_or(0), 1u);
  auto& papers = eve->capabilities.papers;
  EXPECT_NE(std::find(papers.begin(), papers.end(), "iso_a4_210x297mm"), papers.end());

  EXPECT_TRUE(file->is_default);
  EXPECT_EQ(file->make, "Generic");
  EXPECT_EQ(file->model, "Generic PDF Printer");
  EXPECT_EQ(file->driver_name, "Generic PDF Printer");
  EXPECT_EQ(file->capabilities.color, true);
  EXPECT_EQ(file->state, PrinterState::Idle);
}

TEST_F(CupsBackend, ADisabledQueueIsStoppedAndPaused) {
  ASSERT_EQ(cups_->run({"cupsdisable", PrivateCups::kFileQueue}).exit_code, 0);
  auto file = printer(PrivateCups::kFileQueue);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->state, PrinterState::Stopped);
  EXPECT_EQ(file->alerts, (std::vector<PrinterAlert>{{"paused", AlertSeverity::Error}}));
  ASSERT_EQ(cups_->run({"cupsenable", PrivateCups::kFileQueue}).exit_code, 0);
  EXPECT_EQ(printer(PrivateCups::kFileQueue)->state, PrinterState::Idle);
}

TEST_F(CupsBackend, AJobReachesThePrinterWithItsSettingsAndIsFollowedToCompleted) {
  PrintSettings s;
  s.printer = PrivateCups::kIppQueue;
  s.file = write_pdf(cups_->dir(), 2);
  s.copies = 2;
  s.duplex = DuplexMode::TwoSidedLong;
  s.color = ColorMode::Mono;
  s.paper = PaperSpec{"A4", 210, 297};
  auto id = backend_->print(s);
  ASSERT_TRUE(id) << id.error().chain();
  EXPECT_TRUE(std::regex_match(*id, std::regex("[1-9][0-9]*")));

  auto jobs = cups_->received(1);
  ASSERT_EQ(jobs.size(), 1u) << cups_->error_log();
  auto& job = jobs[0];
  EXPECT_EQ(job["IPP_COPIES"], "2");
  EXPECT_EQ(job["IPP_SIDES"], "two-sided-long-edge");
  EXPECT_EQ(job["IPP_PRINT_COLOR_MODE"], "monochrome");
  EXPECT_EQ(job["IPP_MULTIPLE_DOCUMENT_HANDLING"], "separate-documents-collated-copies");
  EXPECT_NE(job["IPP_MEDIA_COL"].find("x-dimension=21000 y-dimension=29700"), std::string::npos)
      << job["IPP_MEDIA_COL"];
  EXPECT_EQ(job["IPP_JOB_NAME"], "Tavrel");

  auto seen = follow(*id, [](const OsJobStatus& st) {
    return !st.is<OsJobStatus::Spooling>() && !st.is<OsJobStatus::Printing>();
  });
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().is<OsJobStatus::Completed>()) << seen.back().value.index();
}

TEST_F(CupsBackend, AHeldJobCancelledReadsDeletedAndCannotBeCancelledAgain) {
  std::string id = lp({"-H", "indefinite"});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(*backend_->job_status(PrivateCups::kIppQueue, id),
            OsJobStatus{OsJobStatus::Spooling{}});
  auto cancelled = backend_->cancel_job(PrivateCups::kIppQueue, id);
  ASSERT_TRUE(cancelled) << cancelled.error().chain();
  EXPECT_EQ(*backend_->job_status(PrivateCups::kIppQueue, id), OsJobStatus{OsJobStatus::Deleted{}});
  auto again = backend_->cancel_job(PrivateCups::kIppQueue, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Cancel-Job failed");
}

TEST_F(CupsBackend, JobsTheServerNeverHadAreNotFoundAndCannotBeCancelled) {
  for (const char* id : {"99999", "+99999", "4294967295"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(*backend_->job_status(PrivateCups::kIppQueue, id),
              OsJobStatus{OsJobStatus::NotFound{}});
    auto c = backend_->cancel_job(PrivateCups::kIppQueue, id);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Cancel-Job failed");
  }
  for (const char* id : {"", "-1", "4294967296", "12a"}) {
    EXPECT_EQ(backend_->job_status(PrivateCups::kIppQueue, id).error().message(), "bad job id");
    EXPECT_EQ(backend_->cancel_job(PrivateCups::kIppQueue, id).error().message(), "bad job id");
  }
}

TEST_F(CupsBackend, PrintersTheServerDoesNotKnowFailAsOpenPrinter) {
  std::size_t received_before = cups_->received(0, 0ms).size();
  PrintSettings s;
  s.file = write_pdf(cups_->dir(), 1);
  for (const char* name : {"Nowhere", "eve/../../admin", "", "a b"}) {
    SCOPED_TRACE(name);
    s.printer = name;
    auto p = backend_->print(s);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "OpenPrinter");
    auto st = backend_->job_status(name, "1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "OpenPrinter");
    auto c = backend_->cancel_job(name, "1");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "OpenPrinter");
  }
  EXPECT_EQ(cups_->received(0, 0ms).size(), received_before);
}

TEST_F(CupsBackend, AMissingFileAndAnUnreachableServerAreErrors) {
  PrintSettings s;
  s.printer = PrivateCups::kIppQueue;
  s.file = cups_->dir() / "missing.pdf";
  auto p = backend_->print(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "PDF açılamadı: No such file or directory");

  CupsPrintBackend nowhere((cups_->dir() / "no.sock").string());
  auto list = nowhere.list_printers();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "CUPS-Get-Printers failed");
}

}  // namespace
}  // namespace tavrel::test
