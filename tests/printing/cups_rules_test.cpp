// The CUPS mapping tables: printer-state-reasons, queue attributes, job attributes, job states.

#include "printing/cups/cups_rules.hpp"

#include <gtest/gtest.h>

namespace tavrel::printing::cups {
namespace {

// Flattens alerts into one string so that a table row can state its expectation as a literal:
// codes in order, joined by commas, with "(w)" after a warning and nothing after other severities.
// A warning for paper followed by an error reads "paper_out(w),error", and no alerts give "". The
// comparison therefore checks order and severity as well as the codes.
std::string alerts_text(const std::vector<printing::PrinterAlert>& alerts) {
  std::string out;
  for (const auto& a : alerts) {
    out += (out.empty() ? "" : ",") + a.code +
           (a.severity == printing::AlertSeverity::Warning ? "(w)" : "");
  }
  return out;
}

// Runs each row through read_reasons and hands the one result to both alerts_of and state_from, so
// alerts and state are checked against the same reading of the keywords.
TEST(CupsReasons, KeywordsToAlertsAndState) {
  struct Case {
    std::vector<std::string> reasons;
    // The number the server sends for the printer's state. An offline reason overrides it, and a
    // number with no meaning here, such as 0 or 42, ends as Idle.
    int printer_state;
    const char* alerts;
    printing::PrinterState state;
  };
  // A suffix sets the severity: "-error" an error, "-warning" a warning, "-report" no alert.
  // Without a suffix it depends on the keyword: "media-needed" is an error, "toner-low" a warning,
  // "other" nothing. Two reasons with the same code give one alert of the higher severity, so
  // "media-empty-warning" with "media-empty-error" is a plain "paper_out". An unknown keyword
  // counts only as an error, under the general code "error".
  const Case cases[] = {
      {{"none"}, kPrinterIdle, "", printing::PrinterState::Idle},
      {{"media-empty-error", "other"},
       kPrinterStopped,
       "paper_out",
       printing::PrinterState::Stopped},
      {{"media-needed"}, kPrinterProcessing, "paper_out", printing::PrinterState::Printing},
      {{"media-jam-error"}, kPrinterStopped, "paper_jam", printing::PrinterState::Stopped},
      // The severity is the printer's own: "-report" is information only.
      {{"toner-low-report", "marker-supply-empty-warning"},
       kPrinterIdle,
       "toner_empty(w)",
       printing::PrinterState::Idle},
      {{"toner-low-warning", "other-error"},
       kPrinterIdle,
       "toner_low(w),error",
       printing::PrinterState::Idle},
      {{"toner-low"}, kPrinterIdle, "toner_low(w)", printing::PrinterState::Idle},
      {{"output-area-full-warning"}, kPrinterIdle, "output_full(w)", printing::PrinterState::Idle},
      {{"media-empty-warning", "other-error"},
       kPrinterIdle,
       "paper_out(w),error",
       printing::PrinterState::Idle},
      {{"media-empty-warning", "media-empty-error"},
       kPrinterStopped,
       "paper_out",
       printing::PrinterState::Stopped},
      {{"media-jam-report", "cover-open-error"},
       kPrinterStopped,
       "door_open",
       printing::PrinterState::Stopped},
      // Offline whatever the suffix, but a report raises no alert.
      {{"offline-report"}, kPrinterProcessing, "", printing::PrinterState::Offline},
      {{"offline-error"}, kPrinterIdle, "offline", printing::PrinterState::Offline},
      {{"paused"}, kPrinterStopped, "paused", printing::PrinterState::Stopped},
      {{"fuser-over-temp-error"}, kPrinterStopped, "error", printing::PrinterState::Stopped},
      {{"something-new-error"}, kPrinterIdle, "error", printing::PrinterState::Idle},
      {{"something-new-warning", "connecting-to-device"},
       kPrinterProcessing,
       "",
       printing::PrinterState::Printing},
      {{"spool-area-full", "paused"}, kPrinterStopped, "paused", printing::PrinterState::Stopped},
      // A state the server does not tell is never "unknown".
      {{}, 0, "", printing::PrinterState::Idle},
      {{"none"}, 42, "", printing::PrinterState::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reasons.empty() ? "(none)" : c.reasons.front());
    auto reasons = read_reasons(c.reasons);
    EXPECT_EQ(alerts_text(alerts_of(reasons)), c.alerts);
    EXPECT_EQ(state_from(c.printer_state, reasons), c.state);
  }
}

TEST(CupsQueues, CapabilitiesAndSuppliesFromTheAttributes) {
  QueueAttributes q;
  q.name = "Office";
  q.make_and_model = "HP LaserJet 400";
  q.state = kPrinterIdle;
  q.color_supported = false;
  q.sides_supported = {{"one-sided"}};
  // An upper limit of 0 is no usable limit, so max_copies is expected to be absent and not 0.
  q.copies_upper = 0;
  // The repeated A4 entry must be dropped, with the first occurrences left in their order.
  q.media_supported = {"iso_a4_210x297mm", "na_letter_8.5x11in", "iso_a4_210x297mm"};
  // Only levels from 0 to 100 are kept as percentages: -1, -3 and 101 drop the whole supply, while
  // 0 and 100 are valid ends of the range. The colour "none" becomes an absent value and does not
  // remove the supply, as the waste toner shows.
  q.markers = {{{"Black Toner", "toner", "#000000", 40},
                {"Unknown Drum", "opc", "none", -1},
                {"Some Left", "toner", "#00FFFF", -3},
                {"Odd", "toner", "#FF00FF", 101},
                {"Empty", "toner", "#FFFF00", 0},
                {"Waste", "waste-toner", "none", 100}}};
  // The second argument names the default queue; it is compared with the queue's own name to set
  // is_default.
  printing::PrinterInfo p = printer_from_queue(q, std::string("Office"));
  EXPECT_EQ(p.make, "HP");
  EXPECT_EQ(p.model, "HP LaserJet 400");
  EXPECT_TRUE(p.is_default);
  EXPECT_EQ(p.capabilities,
            (printing::PrinterCapabilities{
                false, false, {"iso_a4_210x297mm", "na_letter_8.5x11in"}, std::nullopt}));
  ASSERT_TRUE(p.supplies);
  EXPECT_EQ(*p.supplies,
            (std::vector<printing::PrinterSupply>{{"Black Toner", "toner", "#000000", 40},
                                                  {"Empty", "toner", "#FFFF00", 0},
                                                  {"Waste", "waste-toner", std::nullopt, 100}}));

  // A queue with nothing but a name: what the server did not tell stays absent and is not turned
  // into "no" or an empty list. The state is the exception and falls back to Idle.
  QueueAttributes bare;
  bare.name = "Bare";
  printing::PrinterInfo b = printer_from_queue(bare, std::string("office"));
  EXPECT_FALSE(b.is_default);
  EXPECT_EQ(b.capabilities, printing::PrinterCapabilities{});
  EXPECT_EQ(b.supplies, std::nullopt);
  EXPECT_EQ(b.make, std::nullopt);
  EXPECT_EQ(b.state, printing::PrinterState::Idle);
}

TEST(CupsJobs, SettingsToJobAttributes) {
  printing::PrintSettings s;
  // Zero copies is raised to 1. Settings left unset must produce no attribute at all, so that the
  // job does not override the printer's own defaults.
  s.copies = 0;
  auto none = job_attributes(s);
  EXPECT_EQ(none.copies, 1u);
  EXPECT_FALSE(none.media || none.media_size || none.color_mode || none.sides);

  // The same settings object is changed step by step from here on, so a value not set again
  // carries over into the later calls.
  s.copies = 3;
  s.paper = printing::PaperSpec{"A4", 210, 297};
  s.color = printing::ColorMode::Color;
  s.duplex = printing::DuplexMode::TwoSidedShort;
  auto a4 = job_attributes(s);
  EXPECT_EQ(a4.copies, 3u);
  EXPECT_EQ(a4.media, "iso_a4_210x297mm");
  EXPECT_EQ(a4.color_mode, "color");
  EXPECT_EQ(a4.sides, "two-sided-short-edge");

  // The keyword is looked up by the exact name, not by the size: "a4" does not match "A4", so the
  // same dimensions go out as a custom size, 210 * 100 by 297 * 100.
  s.paper = printing::PaperSpec{"a4", 210, 297};
  auto lower = job_attributes(s);
  EXPECT_EQ(lower.media, std::nullopt);
  EXPECT_EQ(lower.media_size, (std::pair{21000, 29700}));

  s.paper = printing::PaperSpec{std::nullopt, 100, 50};
  s.color = printing::ColorMode::Mono;
  s.duplex = printing::DuplexMode::OneSided;
  auto custom = job_attributes(s);
  // The shorter side goes first: 100 x 50 mm becomes 5000 by 10000 hundredths of a millimetre, not
  // 10000 by 5000.
  EXPECT_EQ(custom.media_size, (std::pair{5000, 10000}));
  EXPECT_EQ(custom.color_mode, "monochrome");
  EXPECT_EQ(custom.sides, "one-sided");

  // 215.9 and 279.4 mm are 8.5 and 11 inches, the sides named in the keyword.
  s.paper = printing::PaperSpec{"Letter", 215.9, 279.4};
  EXPECT_EQ(job_attributes(s).media, "na_letter_8.5x11in");
}

TEST(CupsJobs, StatesToStatus) {
  using S = printing::OsJobStatus;
  struct Case {
    // The rows fill it by position: state, reasons, pages done, pages in total, and the message
    // text.
    JobView job;
    printing::OsJobStatus want;
    // What is remembered of the job in case it later disappears from the server;
    // status_of_vanished_job turns it into a status.
    LastSeen last;
  };
  // A page total of 0 means unknown, so 2 of 0 reads as page 2 with no total. An aborted job's
  // error text is its reasons joined by ", "; when they say only "none", the message is used
  // instead.
  const Case cases[] = {
      {{kJobPending, {"none"}, {}, {}, ""}, {S::Spooling{}}, LastSeen::Waiting},
      {{kJobHeld, {"job-hold-until-specified"}, {}, {}, ""}, {S::Spooling{}}, LastSeen::Waiting},
      {{kJobProcessing, {"job-printing"}, 3, 8, ""}, {S::Printing{3u, 8u}}, LastSeen::Printing},
      {{kJobProcessing, {}, 2, 0, ""}, {S::Printing{2u, std::nullopt}}, LastSeen::Printing},
      // Before the first impression the job is still on its way to the printer.
      {{kJobProcessing, {}, std::nullopt, 0, ""}, {S::Spooling{}}, LastSeen::Printing},
      {{kJobProcessing, {"printer-stopped"}, 0, 0, ""}, {S::Spooling{}}, LastSeen::Problem},
      // A stopped job resumes once its reasons clear: not final.
      {{kJobStopped, {"job-stopped"}, 1, 4, "Media tray empty"},
       {S::Printing{1u, 4u}},
       LastSeen::Problem},
      {{kJobStopped, {"none"}, {}, {}, ""}, {S::Spooling{}}, LastSeen::Problem},
      {{kJobAborted, {"aborted-by-system", "document-format-error"}, {}, {}, ""},
       {S::Error{"aborted-by-system, document-format-error"}},
       LastSeen::Problem},
      {{kJobAborted, {"none"}, {}, {}, "Filter failed"},
       {S::Error{"Filter failed"}},
       LastSeen::Problem},
      {{kJobCanceled, {"job-canceled-by-user"}, {}, {}, ""}, {S::Deleted{}}, LastSeen::Cancelled},
      {{kJobCompleted, {"job-completed-successfully"}, 4, 4, ""}, {S::Completed{}}, LastSeen::Done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job.state);
    // The two results may differ on purpose: a processing job with no page done is still reported
    // as Spooling but remembered as Printing.
    EXPECT_EQ(status_of_job(c.job), c.want);
    EXPECT_EQ(last_seen_of(c.job), c.last);
  }
}

// A job the server no longer lists is judged by how it was last seen. Printing and Done both count
// as Completed, and Cancelled as Deleted. Waiting, Problem or never having been seen gives no
// evidence that it was printed, so those read NotFound.
TEST(CupsJobs, VanishedJobsAndQueueNames) {
  EXPECT_EQ(status_of_vanished_job(std::nullopt),
            printing::OsJobStatus{printing::OsJobStatus::NotFound{}});
  EXPECT_EQ(status_of_vanished_job(LastSeen::Waiting),
            printing::OsJobStatus{printing::OsJobStatus::NotFound{}});
  EXPECT_EQ(status_of_vanished_job(LastSeen::Problem),
            printing::OsJobStatus{printing::OsJobStatus::NotFound{}});
  EXPECT_EQ(status_of_vanished_job(LastSeen::Printing),
            printing::OsJobStatus{printing::OsJobStatus::Completed{}});
  EXPECT_EQ(status_of_vanished_job(LastSeen::Done),
            printing::OsJobStatus{printing::OsJobStatus::Completed{}});
  EXPECT_EQ(status_of_vanished_job(LastSeen::Cancelled),
            printing::OsJobStatus{printing::OsJobStatus::Deleted{}});

  // Names may hold UTF-8 letters beyond ASCII. The last literal is split because a hex escape
  // takes in every hex digit after it: "\xB1c" would be read as one escape that swallows the
  // letter c.
  for (const char* ok : {"eve", "Office_2",
                         "Ofis-Yaz\xC4\xB1"
                         "c\xC4\xB1"}) {
    EXPECT_TRUE(is_valid_queue_name(ok)) << ok;
  }
  // Each of these breaks a name used as part of a printer address: slashes and backslashes,
  // spaces, the "#" and "?" that end a path in a URI, and control characters. An empty name is
  // refused too.
  for (const char* bad : {"", "a/b", "../admin", "a b", "a#b", "a?b", "a\\b", "a\nb"}) {
    EXPECT_FALSE(is_valid_queue_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrel::printing::cups
