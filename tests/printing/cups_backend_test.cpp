// CupsPrintBackend against a private cupsd with an IPP printer and a file queue.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "cups_fixture.hpp"
#include "pdf_fixture.hpp"
#include "printing/cups/cups_print_backend.hpp"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;

// Runs the print backend end to end against one private scheduler that all the tests share.
// SetUpTestSuite starts it once and points the environment at its folder, and SetUp gives each
// test a fresh backend on the same server. The tests change the server through its command line
// tools, submit files through the backend or `lp`, then compare what the backend reports with what
// the printer received. Queue states, the default queue, the lpoptions file and the received jobs
// outlive a test, so a test that changes one sets it first, puts it back afterwards or counts from
// a starting value.
class CupsBackend : public testing::Test {
 protected:
  // A failed ASSERT here only leaves this function and `cups_` stays null. SetUp then fails each
  // test before a backend is built, and TearDownTestSuite deletes a null pointer, which does
  // nothing.
  static void SetUpTestSuite() {
    auto started = PrivateCups::start();
    ASSERT_TRUE(started) << started.error().chain();
    // From here the raw static pointer owns the scheduler, and TearDownTestSuite has to delete it.
    cups_ = std::move(*started).release();
    // libcups reads the user's lpoptions under HOME (taken when a thread first uses it) and
    // honours LPDEST and PRINTER: point them at this scheduler's folder only.
    ::setenv("HOME", cups_->dir().c_str(), 1);
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cups_, nullptr);
    backend_ = std::make_unique<printing::cups::CupsPrintBackend>(cups_->server());
  }

  // Asks the server for a new list on each call, so the answer reflects any command run just
  // before it. Empty means either that the queue is absent or that listing failed; only the second
  // is recorded as a test failure here.
  std::optional<printing::PrinterInfo> printer(const std::string& name) {
    auto printers = backend_->list_printers();
    // The streamed message is evaluated only when the expectation fails, so error() is not touched
    // on a successful result.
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
    // The greedy part runs up to the last hyphen that has digits after it, so a queue name may
    // hold hyphens itself: "request id is a-1-12" gives "12". Without a match the failure is
    // recorded and the result is "", which the caller has to check.
    EXPECT_TRUE(std::regex_search(r.output, m, std::regex("request id is [^ ]+-([0-9]+)")))
        << r.output;
    return m.size() > 1 ? m[1].str() : "";
  }

  // Polls the job until `done` says so (or 20 s pass); gives every distinct status seen.
  std::vector<printing::OsJobStatus> follow(
      const std::string& id, const std::function<bool(const printing::OsJobStatus&)>& done) {
    std::vector<printing::OsJobStatus> seen;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto s = backend_->job_status(PrivateCups::kIppQueue, id);
      EXPECT_TRUE(s) << s.error().chain();
      if (!s) break;
      // Compares only the kind of status, and only with the last one kept. Printing page 1 and
      // then page 2 leaves one entry, with the first page count, while a return to an earlier kind
      // adds a new entry.
      if (seen.empty() || seen.back().value.index() != s->value.index()) seen.push_back(*s);
      // Tested after the push, so the status that ends the wait has its kind at the back of the
      // list. After a timeout the back is still an unfinished kind, and the caller's check on it
      // fails.
      if (done(*s)) break;
      std::this_thread::sleep_for(50ms);  // polled: the scheduler tells no one of a change
    }
    return seen;
  }

  static PrivateCups* cups_;
  std::unique_ptr<printing::cups::CupsPrintBackend> backend_;
};

PrivateCups* CupsBackend::cups_ = nullptr;

TEST_F(CupsBackend, ListsBothQueuesWithTheirCapabilitiesAndTheDefault) {
  // Makes the file queue the server-wide default. The scheduler is shared, so the test sets this
  // itself and does not count on what another test left.
  ASSERT_EQ(cups_->run({"lpadmin", "-d", PrivateCups::kFileQueue}).exit_code, 0);
  auto eve = printer(PrivateCups::kIppQueue);
  auto file = printer(PrivateCups::kFileQueue);
  ASSERT_TRUE(eve && file);

  EXPECT_EQ(eve->state, printing::PrinterState::Idle);
  EXPECT_TRUE(eve->alerts.empty());
  EXPECT_FALSE(eve->is_default);
  EXPECT_EQ(eve->capabilities.duplex, true);  // ippeveprinter -2
  EXPECT_EQ(eve->capabilities.color, false);  // it reports a monochrome printer
  // A printer that reports no copy limit counts as 0 here and fails, so the limit must be both
  // present and above one.
  EXPECT_GT(eve->capabilities.max_copies.value_or(0), 1u);
  auto& papers = eve->capabilities.papers;
  EXPECT_NE(std::find(papers.begin(), papers.end(), "iso_a4_210x297mm"), papers.end());

  EXPECT_TRUE(file->is_default);
  // The make is the first word of the make-and-model text, while the model keeps the whole text.
  EXPECT_EQ(file->make, "Generic");
  EXPECT_EQ(file->model, "Generic PDF Printer");
  EXPECT_EQ(file->driver_name, "Generic PDF Printer");
  EXPECT_EQ(file->capabilities.color, true);
  EXPECT_EQ(file->state, printing::PrinterState::Idle);
}

TEST_F(CupsBackend, TheUsersLpoptionsDefaultComesFirstAsForLp) {
  ASSERT_EQ(cups_->run({"lpadmin", "-d", PrivateCups::kFileQueue}).exit_code, 0);
  const auto lpoptions = cups_->dir() / ".cups/lpoptions";
  std::filesystem::create_directories(lpoptions.parent_path());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before `lpstat` or the backend reads it. Each such write also replaces the earlier
  // content.
  std::ofstream(lpoptions) << "Default " << PrivateCups::kIppQueue << "\n";
  // lp itself, with the same HOME, would print there.
  EXPECT_NE(cups_->run({"lpstat", "-d"}).output.find(PrivateCups::kIppQueue), std::string::npos);
  EXPECT_TRUE(printer(PrivateCups::kIppQueue)->is_default);
  EXPECT_FALSE(printer(PrivateCups::kFileQueue)->is_default);

  // The user's default on an instance names its queue.
  std::ofstream(lpoptions) << "Dest " << PrivateCups::kIppQueue << "/draft sides=one-sided\n"
                           << "Default " << PrivateCups::kIppQueue << "/draft\n";
  EXPECT_TRUE(printer(PrivateCups::kIppQueue)->is_default);

  // A user default that names no queue of the server: lp refuses to print, nothing here is
  // the default.
  std::ofstream(lpoptions) << "Default Nowhere\n";
  // The file queue is still the server's default from the `lpadmin` call above. A user default
  // overrides it even when it matches nothing, so neither queue may be marked.
  EXPECT_FALSE(printer(PrivateCups::kFileQueue)->is_default);
  EXPECT_FALSE(printer(PrivateCups::kIppQueue)->is_default);
  // No `-d` is given, so `lp` has to resolve the default itself and exits with an error.
  EXPECT_NE(cups_->run({"lp", write_pdf(cups_->dir(), 1).string()}).exit_code, 0);

  // Without the file the server's default counts again. The removal also keeps this user default
  // out of the other tests, which share the same HOME.
  std::filesystem::remove(lpoptions);
  EXPECT_TRUE(printer(PrivateCups::kFileQueue)->is_default);
  EXPECT_FALSE(printer(PrivateCups::kIppQueue)->is_default);
}

TEST_F(CupsBackend, ADisabledQueueIsStoppedAndPaused) {
  ASSERT_EQ(cups_->run({"cupsdisable", PrivateCups::kFileQueue}).exit_code, 0);
  auto file = printer(PrivateCups::kFileQueue);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->state, printing::PrinterState::Stopped);
  EXPECT_EQ(file->alerts,
            (std::vector<printing::PrinterAlert>{{"paused", printing::AlertSeverity::Error}}));
  // Puts the shared queue back into service; the next line shows that the stopped state does not
  // stick once the queue is enabled.
  ASSERT_EQ(cups_->run({"cupsenable", PrivateCups::kFileQueue}).exit_code, 0);
  EXPECT_EQ(printer(PrivateCups::kFileQueue)->state, printing::PrinterState::Idle);
}

TEST_F(CupsBackend, AJobReachesThePrinterWithItsSettingsAndIsFollowedToCompleted) {
  printing::PrintSettings s;
  s.printer = PrivateCups::kIppQueue;
  s.file = write_pdf(cups_->dir(), 2);
  s.copies = 2;
  s.duplex = printing::DuplexMode::TwoSidedLong;
  s.color = printing::ColorMode::Mono;
  s.paper = printing::PaperSpec{"A4", 210, 297};
  // The id comes back as text: a positive decimal number without leading zeros, the form that
  // job_status and cancel_job take.
  auto id = backend_->print(s);
  ASSERT_TRUE(id) << id.error().chain();
  EXPECT_TRUE(std::regex_match(*id, std::regex("[1-9][0-9]*")));

  auto jobs = cups_->received(1);
  // The list of received jobs grows over the whole suite, so exactly one holds only while no
  // earlier test has delivered a job to this printer.
  ASSERT_EQ(jobs.size(), 1u) << cups_->error_log();
  auto& job = jobs[0];
  EXPECT_EQ(job["IPP_COPIES"], "2");
  EXPECT_EQ(job["IPP_SIDES"], "two-sided-long-edge");
  EXPECT_EQ(job["IPP_PRINT_COLOR_MODE"], "monochrome");
  // Two copies of the two-page file come out as pages 1, 2, 1, 2 and not 1, 1, 2, 2.
  EXPECT_EQ(job["IPP_MULTIPLE_DOCUMENT_HANDLING"], "separate-documents-collated-copies");
  // The size is sent in hundredths of a millimetre: 210 mm becomes 21000 and 297 mm becomes 29700.
  EXPECT_NE(job["IPP_MEDIA_COL"].find("x-dimension=21000 y-dimension=29700"), std::string::npos)
      << job["IPP_MEDIA_COL"];
  EXPECT_EQ(job["IPP_JOB_NAME"], "Tavrel");

  // Stops at any status other than the two unfinished ones, so an error or a deleted job ends the
  // wait at once and then fails the check for Completed, rather than using up the 20 s.
  auto seen = follow(*id, [](const printing::OsJobStatus& st) {
    return !st.is<printing::OsJobStatus::Spooling>() && !st.is<printing::OsJobStatus::Printing>();
  });
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().is<printing::OsJobStatus::Completed>()) << seen.back().value.index();
}

// A page of the document the printer got: its sheet as shown (points, after /Rotate) and
// the words "Page N" on it.
struct ReceivedPage {
  double sheet_width = 0, sheet_height = 0;
  double text_width = 0, text_height = 0;  // the box of the word "Page"
  bool text_across() const { return text_width > text_height; }
  double text_length() const { return std::max(text_width, text_height); }
};

// Builds one entry per page from the output of two tools: `pdfinfo` gives sheet size and rotation,
// `pdftotext` the box of the word "Page". The boxes are matched to pages by order alone, so each
// page must hold that word exactly once; a page without it would shift the boxes of all later
// pages.
std::vector<ReceivedPage> pages_of(const PrivateCups& cups, const std::string& document) {
  std::vector<ReceivedPage> pages;
  // The page range makes `pdfinfo` print size and rotation lines for each page, here up to page
  // 99.
  auto info = cups.run({"pdfinfo", "-f", "1", "-l", "99", document}).output;
  std::regex size(R"(Page +(\d+) size: +([0-9.]+) x ([0-9.]+))"), rot(R"(Page +(\d+) rot: +(\d+))");
  for (std::sregex_iterator it(info.begin(), info.end(), size), end; it != end; ++it) {
    pages.push_back({std::stod((*it)[2]), std::stod((*it)[3])});
  }
  for (std::sregex_iterator it(info.begin(), info.end(), rot), end; it != end; ++it) {
    auto i = static_cast<std::size_t>(std::stoi((*it)[1]) - 1);
    // 90 and 270 both leave 90 and swap the sides; 0 and 180 leave 0 and keep them. The size
    // printed by `pdfinfo` is the one before rotation.
    if (i < pages.size() && std::stoi((*it)[2]) % 180 == 90) {
      std::swap(pages[i].sheet_width, pages[i].sheet_height);
    }
  }
  auto text = cups.run({"pdftotext", "-bbox", document, "-"}).output;
  // The pattern itself contains `)"`, which would end a plain raw string early, hence the `re`
  // delimiter.
  std::regex word(
      R"re(xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">Page<)re");
  std::size_t i = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end && i < pages.size();
       ++it, ++i) {
    pages[i].text_width = std::stod((*it)[3]) - std::stod((*it)[1]);
    pages[i].text_height = std::stod((*it)[4]) - std::stod((*it)[2]);
  }
  return pages;
}

// As on Windows, every page is printed upright in its own shape on the chosen paper: a
// landscape page turned onto the sheet at the same scale as a portrait one, not shrunk to
// its width, and no job-wide orientation that would turn the portrait pages too.
TEST_F(CupsBackend, PortraitAndLandscapePagesEachFillTheChosenPaper) {
  struct Case {
    printing::PaperSpec paper;
    const char* media_size;
    // Millimetres / 25.4 * 72: 210 gives 595.3 and 110 gives 311.8. For DL the short side comes
    // first although the paper is given as 220 x 110, because the sheet is expected upright.
    double sheet_width, sheet_height;  // points
  };
  const Case cases[] = {
      {{"A4", 210, 297}, "x-dimension=21000 y-dimension=29700", 595.3, 841.9},
      // A landscape paper of a size the printer has (DL), given as a custom size.
      {{"DL", 220, 110}, "x-dimension=11000 y-dimension=22000", 311.8, 623.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.paper.name);
    // Asks for no jobs and waits no time, so it only counts those already there. The job of this
    // round is then the one after them, at the back of the list.
    std::size_t before = cups_->received(0, 0ms).size();
    printing::PrintSettings s;
    s.printer = PrivateCups::kIppQueue;
    s.file = write_mixed_pdf(cups_->dir());
    s.paper = c.paper;
    auto id = backend_->print(s);
    ASSERT_TRUE(id) << id.error().chain();
    auto jobs = cups_->received(before + 1);
    ASSERT_EQ(jobs.size(), before + 1) << cups_->error_log();
    auto& job = jobs.back();
    EXPECT_NE(job["IPP_MEDIA_COL"].find(c.media_size), std::string::npos) << job["IPP_MEDIA_COL"];
    EXPECT_EQ(job.count("IPP_ORIENTATION_REQUESTED"), 0u);

    auto pages = pages_of(*cups_, job["document"]);
    ASSERT_EQ(pages.size(), 2u);
    for (const auto& p : pages) {
      EXPECT_NEAR(p.sheet_width, c.sheet_width, 1.0);
      EXPECT_NEAR(p.sheet_height, c.sheet_height, 1.0);
    }
    EXPECT_TRUE(pages[0].text_across()) << "the portrait page stays upright on the sheet";
    EXPECT_FALSE(pages[1].text_across()) << "the landscape page is turned onto the sheet";
    // The longer side of the word's box is its length whichever way it is turned, so the ratio
    // compares scales. A landscape A4 page shrunk to the width of an upright sheet would give 210
    // / 297, about 0.71, far outside the 5 % allowed.
    EXPECT_NEAR(pages[1].text_length() / pages[0].text_length(), 1.0, 0.05);
  }
}

TEST_F(CupsBackend, AHeldJobCancelledReadsDeletedAndCannotBeCancelledAgain) {
  // An indefinite hold keeps the job from reaching the printer, so it cannot finish before the
  // cancel below.
  std::string id = lp({"-H", "indefinite"});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(*backend_->job_status(PrivateCups::kIppQueue, id),
            printing::OsJobStatus{printing::OsJobStatus::Spooling{}});
  auto cancelled = backend_->cancel_job(PrivateCups::kIppQueue, id);
  ASSERT_TRUE(cancelled) << cancelled.error().chain();
  EXPECT_EQ(*backend_->job_status(PrivateCups::kIppQueue, id),
            printing::OsJobStatus{printing::OsJobStatus::Deleted{}});
  // The job still exists on the server but is already in a final state, so the second cancel is
  // refused, though job_status can still read it.
  auto again = backend_->cancel_job(PrivateCups::kIppQueue, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Cancel-Job failed");
}

TEST_F(CupsBackend, JobsTheServerNeverHadAreNotFoundAndCannotBeCancelled) {
  // Well-formed ids that reach the lookup: a leading plus is accepted, and 4294967295 is the
  // largest value that fits in 32 unsigned bits.
  for (const char* id : {"99999", "+99999", "4294967295"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(*backend_->job_status(PrivateCups::kIppQueue, id),
              printing::OsJobStatus{printing::OsJobStatus::NotFound{}});
    auto c = backend_->cancel_job(PrivateCups::kIppQueue, id);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Cancel-Job failed");
  }
  // Text that is no such number is rejected under its own message, even though the queue exists:
  // empty, negative, one above the 32-bit limit, or with trailing letters.
  for (const char* id : {"", "-1", "4294967296", "12a"}) {
    EXPECT_EQ(backend_->job_status(PrivateCups::kIppQueue, id).error().message(), "bad job id");
    EXPECT_EQ(backend_->cancel_job(PrivateCups::kIppQueue, id).error().message(), "bad job id");
  }
}

TEST_F(CupsBackend, PrintersTheServerDoesNotKnowFailAsOpenPrinter) {
  std::size_t received_before = cups_->received(0, 0ms).size();
  printing::PrintSettings s;
  s.file = write_pdf(cups_->dir(), 1);
  // One valid name that no queue has, then names that cannot be a queue's at all: with slashes,
  // empty, with a space. All must fail with the same outer message in all three calls; the job id
  // "1" is well formed, so the printer is what fails.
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
  // None of the refused print calls may have delivered a document to the real queue.
  EXPECT_EQ(cups_->received(0, 0ms).size(), received_before);
}

TEST_F(CupsBackend, AMissingFileAndAnUnreachableServerAreErrors) {
  printing::PrintSettings s;
  s.printer = PrivateCups::kIppQueue;
  s.file = cups_->dir() / "missing.pdf";
  auto p = backend_->print(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "PDF açılamadı: No such file or directory");

  // Constructing a backend on a socket that does not exist reports nothing; the error appears with
  // the first call. message() gives only the failed step, while chain() appends the causes after
  // colons.
  printing::cups::CupsPrintBackend nowhere((cups_->dir() / "no.sock").string());
  auto list = nowhere.list_printers();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "CUPS-Get-Printers failed");
  EXPECT_EQ(list.error().chain(), "CUPS-Get-Printers failed: cannot reach the print server " +
                                      (cups_->dir() / "no.sock").string() +
                                      ": the server refused the connection or cannot be reached");
}

}  // namespace
}  // namespace tavrel::test
