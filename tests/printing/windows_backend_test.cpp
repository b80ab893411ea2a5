// WindowsPrintBackend's call order and clean-up order, against recording fakes of the
// spooler, GDI, files and PDFium.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "printing/windows/printer_rules.hpp"
#include "printing/windows/windows_print_backend.hpp"
#include "windows_fakes.hpp"

namespace tavrel::test {
namespace {

using testing::ElementsAre;

// Printer "P" is the one name FakeSpooler knows by default, and the file name has to match the
// "open file" line in kPrologue.
printing::PrintSettings job(std::uint32_t copies = 1) {
  printing::PrintSettings s;
  s.file = "C:/spool/job-1.pdf";
  s.printer = "P";
  s.copies = copies;
  return s;
}

// Everything a successful two-page print does, in order.
const Log kPrologue = {
    "LoadLibrary C:/Program/Tavrel/pdfium.dll",
    "FPDF_InitLibrary",
    "open file C:/spool/job-1.pdf",
    "FPDF_LoadCustomDocument 1000",
    "FPDFDOC_InitFormFillEnvironment",
    "FPDFDOC_ExitFormFillEnvironment",  // form type 0: no form handle
    "OpenPrinter P",
    "DocumentProperties size",
    "DocumentProperties get",
    "DocumentProperties merge",
    "CreateDC P",
    "StartDoc Tavrel",
};
// The log of one page after its load. The bitmap size is the fake's default page of 612 x 792
// points at 600 dpi: 612 / 72 * 600 = 5100 and 792 / 72 * 600 = 6600. The bitmap outlives EndPage,
// and the page is closed last.
const Log kPage = {"StartPage",
                   "FPDFBitmap_CreateEx 5100x6600",
                   "FPDF_RenderPageBitmap",
                   "StretchDIBits",
                   "EndPage",
                   "FPDFBitmap_Destroy",
                   "FPDF_ClosePage"};
// What is released once the device context is gone. Both a finished and an aborted print end this
// way, so the failure cases reuse it behind "AbortDoc", "DeleteDC".
const Log kEpilogue = {"ClosePrinter", "FPDF_CloseDocument", "close file", "FPDF_DestroyLibrary",
                       "FreeLibrary"};

Log join(std::initializer_list<Log> parts) {
  Log out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The load is kept out of kPage because its log line carries the page index, counted from 0.
Log with_page(int index) {
  Log l = {"FPDF_LoadPage " + std::to_string(index)};
  l.insert(l.end(), kPage.begin(), kPage.end());
  return l;
}

// Compares the whole log, so an extra, missing or moved call fails the test, not just a wrong
// result.
TEST(WindowsPrint, TwoPagesInOrderAndEverythingReleasedInReverse) {
  FakeWindows w;
  printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
  auto id = backend.print(job());
  ASSERT_TRUE(id) << id.error().chain();
  // The job id is StartDoc's return value as text; FakeGdi answers 42.
  EXPECT_EQ(*id, "42");
  EXPECT_EQ(*w.log,
            join({kPrologue, with_page(0), with_page(1), {"EndDoc", "DeleteDC"}, kEpilogue}));
  // The image covers the sheet from its physical corner.
  ASSERT_EQ(w.gdi->draws.size(), 2u);
  // The fake reports an offset of 50 device pixels for the unprintable margin. Drawing at minus
  // that offset puts the image's corner on the paper's corner instead of the printable area's.
  EXPECT_EQ(w.gdi->draws[0].dest_x, -50);
  EXPECT_EQ(w.gdi->draws[0].dest_y, -50);
  EXPECT_EQ(w.gdi->draws[0].dest_width, 5100);
  EXPECT_EQ(w.gdi->draws[0].src_height, 6600);
}

// A nonzero form type makes the back end keep the form handle for the whole print. The handle must
// then be released after the printer is closed but before the document it belongs to, whereas with
// type 0 it is released before the printer is even opened.
TEST(WindowsPrint, FormsAreDrawnAndReleasedWhenTheDocumentHasThem) {
  FakeWindows w;
  w.loader->form_type = 2;
  // One page, so that exactly one FPDF_FFLDraw is expected.
  w.loader->pages = {{}};
  printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
  ASSERT_TRUE(backend.print(job()));
  Log& l = *w.log;
  EXPECT_EQ(std::count(l.begin(), l.end(), "FPDF_FFLDraw"), 1);
  // This finds the first exit call. An early release, as with form type 0, would have a different
  // neighbour in front of it and fail the check below.
  auto exit = std::find(l.begin(), l.end(), "FPDFDOC_ExitFormFillEnvironment");
  ASSERT_NE(exit, l.end());
  EXPECT_EQ(*(exit - 1), "ClosePrinter");
  EXPECT_EQ(*(exit + 1), "FPDF_CloseDocument");
}

// The driver may answer the merge with fewer copies than asked for. The back end then repeats the
// whole page sequence itself, inside a single spooler document, and sets the device to one copy so
// the two counts don't multiply.
TEST(WindowsPrint, PassesWhenTheDriverLowersTheCopies) {
  struct Case {
    std::int16_t driver_limit;
    std::uint32_t copies;
    std::vector<std::string> pages;
    // The copy count in the DEVMODE that reaches CreateDC, after any lowering by the driver and
    // correction by the back end.
    std::int16_t device_copies;
  };
  // With a limit of 999, 2 copies stay 2 and the pages are loaded once. With a limit of 1, 2
  // copies become two passes over pages 0 and 1 at one copy each.
  const Case cases[] = {
      {999, 2, {"FPDF_LoadPage 0", "FPDF_LoadPage 1"}, 2},
      {1, 2, {"FPDF_LoadPage 0", "FPDF_LoadPage 1", "FPDF_LoadPage 0", "FPDF_LoadPage 1"}, 1},
      // Lowered to 2 of 3: three passes of one copy each, not three passes of two.
      {2,
       3,
       {"FPDF_LoadPage 0", "FPDF_LoadPage 1", "FPDF_LoadPage 0", "FPDF_LoadPage 1",
        "FPDF_LoadPage 0", "FPDF_LoadPage 1"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver_limit);
    FakeWindows w;
    w.spooler->driver_copy_limit = c.driver_limit;
    printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
    ASSERT_TRUE(backend.print(job(c.copies)));
    std::vector<std::string> loads;
    for (const auto& e : *w.log) {
      if (e.starts_with("FPDF_LoadPage")) loads.push_back(e);
    }
    EXPECT_EQ(loads, c.pages);
    // However many passes are made, they share one StartDoc and therefore one job id.
    EXPECT_EQ(std::count(w.log->begin(), w.log->end(), "StartDoc Tavrel"), 1);
    EXPECT_EQ(w.gdi->devmode_at_create.copies, c.device_copies);
    // The fake records this before it applies its limit, so it shows the number the back end asked
    // for, not the one the driver granted.
    EXPECT_EQ(w.spooler->merged.copies, static_cast<std::int16_t>(c.copies));
    EXPECT_EQ(w.spooler->merged.collate, 1);
  }
}

// Portrait, landscape, portrait: no reset is needed for the first page, and one is needed at each
// change. The reset follows the load of the page it is for. The number logged is the DEVMODE
// orientation, 1 for portrait and 2 for landscape.
TEST(WindowsPrint, OrientationTurnsBeforeTheLandscapePageAndBack) {
  FakeWindows w;
  w.loader->pages = {{612, 792}, {792, 612}, {612, 792}};
  printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
  ASSERT_TRUE(backend.print(job()));
  Log seen;
  for (const auto& e : *w.log) {
    if (e.starts_with("FPDF_LoadPage") || e.starts_with("ResetDC")) seen.push_back(e);
  }
  EXPECT_THAT(seen, ElementsAre("FPDF_LoadPage 0", "FPDF_LoadPage 1", "ResetDC 2",
                                "FPDF_LoadPage 2", "ResetDC 1"));
}

// At 1200 dpi the 612 x 792 point page covers 10200 x 13200 device pixels, but the bitmap stays at
// its 600 dpi size of 5100 x 6600, so the draw stretches it by 2 in both directions.
TEST(WindowsPrint, TheBitmapIsRenderedAtMost600DpiAndStretchedToTheDevice) {
  FakeWindows w;
  w.gdi->dpi = 1200;
  w.loader->pages = {{}};
  printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
  ASSERT_TRUE(backend.print(job()));
  ASSERT_EQ(w.gdi->draws.size(), 1u);
  EXPECT_EQ(w.gdi->draws[0].src_width, 5100);
  EXPECT_EQ(w.gdi->draws[0].src_height, 6600);
  EXPECT_EQ(w.gdi->draws[0].dest_width, 10200);
  EXPECT_EQ(w.gdi->draws[0].dest_height, 13200);
}

TEST(WindowsPrint, LibraryLookup) {
  {  // pdfium_dir first, then the bare name through the system's search
    FakeWindows w;
    // The fake compares whole path strings, so the copy in D:/pdfium fails to load and the bare
    // name succeeds. The executable's directory is set here too, yet it isn't tried when a
    // directory was given.
    w.loader->loadable = {"pdfium.dll"};
    printing::win::WindowsPrintBackend backend(std::filesystem::path("D:/pdfium"), w.ports());
    ASSERT_TRUE(backend.print(job()));
    EXPECT_EQ((*w.log)[0], "LoadLibrary D:/pdfium/pdfium.dll");
    EXPECT_EQ((*w.log)[1], "LoadLibrary pdfium.dll");
  }
  {
    FakeWindows w;
    // With no directory given, the executable's directory is tried before the bare name. The error
    // reports the last attempt, not the first.
    w.loader->loadable = {};
    printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
    auto r = backend.print(job());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "PDFium not available: LoadLibrary pdfium.dll: error 126");
    EXPECT_THAT(*w.log,
                ElementsAre("LoadLibrary C:/Program/Tavrel/pdfium.dll", "LoadLibrary pdfium.dll"));
  }
  {
    FakeWindows w;
    // With neither a given directory nor an executable directory the print fails before a single
    // load: even the bare name isn't tried.
    w.system->exe_dir = std::nullopt;
    printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
    auto r = backend.print(job());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no PDFium location");
    EXPECT_TRUE(w.log->empty());
  }
}

// Each failure point: its error, and exactly what is released after it, in order.
TEST(WindowsPrint, EveryFailurePointCleansUpInOrder) {
  // The clean-up for a failure after the document is open but with no printer left open.
  const Log doc_tail = {"FPDF_CloseDocument", "close file", "FPDF_DestroyLibrary", "FreeLibrary"};
  // The clean-up once StartDoc has succeeded: the document is aborted before its device context is
  // deleted.
  const Log page_fail_tail = join({{"AbortDoc", "DeleteDC"}, kEpilogue});
  struct Case {
    const char* name;
    // Sets the fakes up to fail. It has to run before the print, because FakeLoader copies its
    // fields into the FakePdfium it creates.
    std::function<void(FakeWindows&)> arrange;
    const char* error;
    Log tail;  // the log's end, from the failing call on
  };
  // A resource whose own call failed isn't released: no "close file" after a failed open, no
  // FPDFBitmap_Destroy after a failed bitmap. A DEVMODE size of 64 is refused just like 0, before
  // the get call. Some tails start a little before the failing call to pin the page: the second
  // StartPage fails, so that tail begins with the load of page 1.
  const Case cases[] = {
      {"file",
       [](FakeWindows& w) { w.system->open_fails = true; },
       "PDF açılamadı: error 2: The system cannot find the file specified.",
       {"open file C:/spool/job-1.pdf", "FPDF_DestroyLibrary", "FreeLibrary"}},
      {"document",
       [](FakeWindows& w) { w.loader->doc_fails = true; },
       "PDF açılamadı: format error (3)",
       {"FPDF_LoadCustomDocument 1000", "close file", "FPDF_DestroyLibrary", "FreeLibrary"}},
      {"printer", [](FakeWindows& w) { w.spooler->known_printers = {}; },
       "OpenPrinter: error 1801: The printer name is invalid.",
       join({{"OpenPrinter P"}, doc_tail})},
      {"devmode size", [](FakeWindows& w) { w.spooler->devmode_bytes = 0; },
       "DocumentProperties failed", join({{"DocumentProperties size", "ClosePrinter"}, doc_tail})},
      {"devmode too small", [](FakeWindows& w) { w.spooler->devmode_bytes = 64; },
       "DocumentProperties failed", join({{"DocumentProperties size", "ClosePrinter"}, doc_tail})},
      {"devmode get", [](FakeWindows& w) { w.spooler->devmode_get_result = -1; },
       "DocumentProperties failed", join({{"DocumentProperties get", "ClosePrinter"}, doc_tail})},
      {"CreateDC", [](FakeWindows& w) { w.gdi->create_fails = true; }, "CreateDC failed",
       join({{"CreateDC P", "ClosePrinter"}, doc_tail})},
      {"StartDoc", [](FakeWindows& w) { w.gdi->start_doc_result = 0; }, "StartDoc failed",
       join({{"StartDoc Tavrel", "DeleteDC", "ClosePrinter"}, doc_tail})},
      {"StartPage", [](FakeWindows& w) { w.gdi->start_page_fails_at = 1; }, "StartPage failed",
       join({{"FPDF_LoadPage 1", "StartPage", "FPDF_ClosePage"}, page_fail_tail})},
      {"bitmap", [](FakeWindows& w) { w.loader->bitmap_fails = true; },
       "render: no bitmap of 5100 x 6600 pixels",
       join({{"StartPage", "FPDFBitmap_CreateEx 5100x6600", "FPDF_ClosePage"}, page_fail_tail})},
      {"EndPage", [](FakeWindows& w) { w.gdi->end_page_fails_at = 0; }, "EndPage failed",
       join({{"EndPage", "FPDFBitmap_Destroy", "FPDF_ClosePage"}, page_fail_tail})},
      // A page PDFium cannot load fails the print instead of ending it short.
      {"page load", [](FakeWindows& w) { w.loader->pages[1].loads = false; },
       "render: page 2 cannot be loaded",
       join({{"FPDF_ClosePage", "FPDF_LoadPage 1"}, page_fail_tail})},
      {"EndDoc", [](FakeWindows& w) { w.gdi->end_doc_result = 0; }, "EndDoc failed",
       join({{"FPDF_ClosePage", "EndDoc"}, page_fail_tail})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows w;
    c.arrange(w);
    printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
    auto r = backend.print(job());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.error);
    // Without this check a log shorter than the expected tail would put the iterator below before
    // the log's beginning.
    ASSERT_GE(w.log->size(), c.tail.size());
    Log tail(w.log->end() - static_cast<std::ptrdiff_t>(c.tail.size()), w.log->end());
    EXPECT_EQ(tail, c.tail);
    // A failed print leaves no spooler document behind: each one started is aborted.
    auto n = [&](const char* s) { return std::count(w.log->begin(), w.log->end(), s); };
    // The fake logs StartDoc even when it answers 0. That call started nothing, so it is
    // subtracted: 1 - 1 = 0 aborts expected. Cases that fail earlier compare 0 with 0.
    bool start_doc_failed = std::string(c.name) == "StartDoc";
    EXPECT_EQ(n("StartDoc Tavrel") - (start_doc_failed ? 1 : 0), n("AbortDoc"));
    // The same correction for CreateDC, which is logged although it returned no device context to
    // delete.
    EXPECT_EQ(n("CreateDC P") - (std::string(c.name) == "CreateDC" ? 1 : 0), n("DeleteDC"));
    EXPECT_EQ(n("FPDF_InitLibrary"), n("FPDF_DestroyLibrary"));
  }
}

// Four entries go in and two come out: the one without a name and the one whose name isn't valid
// UTF-16 are dropped, and the rest keep their order.
TEST(WindowsPrinters, ListWithCapabilitiesStatesAndDefault) {
  FakeWindows w;
  // A size other than 0 is needed for the back end to go on and ask for the entries.
  w.spooler->needed = 512;
  printing::win::PrinterEntry bad;
  // A lone high surrogate, which has no UTF-8 form.
  bad.name = std::u16string(1, char16_t(0xD800));
  printing::win::PrinterEntry office{u"Office", u"Acme Laser 5100", std::nullopt,
                                     printing::win::kPrinterStatusPaused, 0};
  // Here the lone surrogate is in the driver name. That costs the printer its driver name and
  // make, but the printer itself stays in the list.
  printing::win::PrinterEntry lab{u"office", std::u16string(1, char16_t(0xDC00)), u"USB001", 0,
                                  printing::win::kPrinterAttributeWorkOffline};
  w.spooler->entries = {printing::win::PrinterEntry{}, bad, office, lab};
  // Six letters of "Office" and the terminating null.
  w.spooler->default_size = 7;
  w.spooler->default_name = u"Office";
  w.spooler->caps = {{printing::win::kDcColorDevice, 1},
                     {printing::win::kDcDuplex, 0},
                     {printing::win::kDcCopies, 0}};
  printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
  auto printers = backend.list_printers();
  ASSERT_TRUE(printers);
  ASSERT_EQ(printers->size(), 2u);
  const printing::PrinterInfo& a = (*printers)[0];
  EXPECT_EQ(a.system_name, "Office");
  // The make is the first word of the driver name.
  EXPECT_EQ(a.make, "Acme");
  EXPECT_EQ(a.model, "Acme Laser 5100");
  EXPECT_TRUE(a.is_default);
  EXPECT_EQ(a.capabilities, (printing::PrinterCapabilities{true, false, {}, std::nullopt}));
  // The paused status bit gives both the stopped state and an alert of error severity.
  EXPECT_EQ(a.state, printing::PrinterState::Stopped);
  EXPECT_EQ(a.alerts,
            (std::vector<printing::PrinterAlert>{{"paused", printing::AlertSeverity::Error}}));
  EXPECT_EQ(a.supplies, std::nullopt);
  const printing::PrinterInfo& b = (*printers)[1];
  EXPECT_FALSE(b.is_default);  // "office" is not "Office"
  EXPECT_EQ(b.driver_name, std::nullopt);
  EXPECT_EQ(b.make, std::nullopt);
  // This comes from the work-offline attribute; the entry's status is 0.
  EXPECT_EQ(b.state, printing::PrinterState::Offline);
  // An absent port is passed as an empty string.
  EXPECT_EQ(w.spooler->caps_calls[0], "Office||32");
  // Calls 0 to 2 went to "Office", so the second printer's start at index 3. The dropped entries
  // were not queried before them.
  EXPECT_EQ(w.spooler->caps_calls[3], "office|USB001|32");
  EXPECT_EQ(printing::printer_to_json(a)["capabilities"].dump(),
            R"({"color":true,"duplex":false})");
}

TEST(WindowsPrinters, EmptyAndFailedEnumerations) {
  FakeWindows w;
  printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
  auto none = backend.list_printers();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(w.log->empty());  // no data call after a size of 0

  // Now the size call promises data, so the back end reaches the enumeration itself and has to
  // pass on its error.
  w.spooler->needed = 100;
  w.spooler->enum_fails = true;
  auto failed = backend.list_printers();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "EnumPrinters: error 1722: The RPC server is unavailable.");
}

// Ids are checked before the spooler is touched, for status and cancel alike. A sign without
// digits is refused, -1 doesn't wrap around, and 4294967296 is one more than 32 bits can hold.
TEST(WindowsJobs, BadIdsNeverOpenThePrinter) {
  FakeWindows w;
  printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
  for (const char* id : {"", "+", "-", "-1", "4294967296"}) {
    SCOPED_TRACE(id);
    auto s = backend.job_status("P", id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "bad job id");
    auto c = backend.cancel_job("P", id);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "bad job id");
  }
  EXPECT_TRUE(w.log->empty());
}

// The spooler drops finished jobs, so the back end has to judge a missing one by the status it
// last saw. Each case gets a new backend and plays its steps against it, because that memory lives
// in the backend.
TEST(WindowsJobs, VanishedJobSequences) {
  using S = printing::OsJobStatus;
  struct Step {
    std::optional<std::uint32_t> queued;  // the job's status bits, absent: gone
    S want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Only a job last seen printing without trouble counts as completed, and only once: the next
  // question finds nothing remembered. Paper out still reads as printing while the job is queued,
  // but its disappearance isn't taken for success.
  const Case cases[] = {
      {"printing then gone",
       {{printing::win::kJobStatusPrinting, {S::Printing{0u, std::nullopt}}},
        {std::nullopt, {S::Completed{}}},
        {std::nullopt, {S::NotFound{}}}}},
      {"paper out then gone",
       {{printing::win::kJobStatusPrinting | printing::win::kJobStatusPaperOut,
         {S::Printing{0u, std::nullopt}}},
        {std::nullopt, {S::NotFound{}}}}},
      {"deleting then gone",
       {{printing::win::kJobStatusDeleting, {S::Deleted{}}}, {std::nullopt, {S::Deleted{}}}}},
      {"never seen", {{std::nullopt, {S::NotFound{}}}, {std::nullopt, {S::NotFound{}}}}},
      {"spooling then gone", {{0, {S::Spooling{}}}, {std::nullopt, {S::NotFound{}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows w;
    printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
    for (const auto& step : c.steps) {
      // The queue is rebuilt for each step, so an absent status means an empty queue.
      w.spooler->jobs.clear();
      if (step.queued) w.spooler->jobs[7] = {*step.queued, 0, 0};
      auto s = backend.job_status("P", "7");
      ASSERT_TRUE(s);
      EXPECT_EQ(*s, step.want);
    }
  }
}

// "+17" and "17" both name spooler job 17, but what was seen is remembered under the text. After
// the job vanishes, "17" has no memory to draw on, while "+17" still answers completed.
TEST(WindowsJobs, CacheKeysAreTheTextsAsGiven) {
  FakeWindows w;
  printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
  w.spooler->jobs[17] = {printing::win::kJobStatusPrinting, 2, 1};
  // One page of two printed. In the tests above a total of 0 becomes an absent total instead.
  EXPECT_EQ(*backend.job_status("P", "+17"),
            (printing::OsJobStatus{printing::OsJobStatus::Printing{1u, 2u}}));
  w.spooler->jobs.clear();
  EXPECT_EQ(*backend.job_status("P", "17"),
            printing::OsJobStatus{printing::OsJobStatus::NotFound{}});
  EXPECT_EQ(*backend.job_status("P", "+17"),
            printing::OsJobStatus{printing::OsJobStatus::Completed{}});
}

// The job is still queued and its size call succeeds, but reading it fails. The remembered
// printing status gives completed, and asking again gives the same, unlike a vanished job, whose
// memory is used up by the first answer.
TEST(WindowsJobs, AFailedReadAnswersFromMemoryAndKeepsIt) {
  FakeWindows w;
  printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
  w.spooler->jobs[3] = {printing::win::kJobStatusPrinting, 0, 0};
  ASSERT_TRUE(backend.job_status("P", "3"));
  w.spooler->get_job_fails = true;
  EXPECT_EQ(*backend.job_status("P", "3"),
            printing::OsJobStatus{printing::OsJobStatus::Completed{}});
  EXPECT_EQ(*backend.job_status("P", "3"),
            printing::OsJobStatus{printing::OsJobStatus::Completed{}});
  // The printer handle is closed on the failed read as well.
  EXPECT_EQ(w.log->back(), "ClosePrinter");
}

TEST(WindowsJobs, CancelAndUnknownPrinters) {
  FakeWindows w;
  printing::win::WindowsPrintBackend backend(std::nullopt, w.ports());
  w.spooler->jobs[9] = {0, 0, 0};
  EXPECT_TRUE(backend.cancel_job("P", "9"));
  EXPECT_THAT(*w.log, ElementsAre("OpenPrinter P", "SetJob delete 9", "ClosePrinter"));
  // The first cancel removed the job from the fake's queue, so the second finds nothing to delete.
  auto gone = backend.cancel_job("P", "9");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().chain(), "SetJob(delete) failed");

  // The id is well formed, so the call gets as far as opening the printer. chain() includes the
  // cause, while message() below is the outer text alone.
  auto s = backend.job_status("Nowhere", "9");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain(), "OpenPrinter: error 1801: The printer name is invalid.");
  auto c = backend.cancel_job("Nowhere", "9");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "OpenPrinter");
}

}  // namespace
}  // namespace tavrel::test
