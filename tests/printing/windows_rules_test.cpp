// The Windows back end's decisions, as tables.

#include <gtest/gtest.h>

#include "printing/windows/job_rules.hpp"
#include "printing/windows/page_setup.hpp"
#include "printing/windows/printer_rules.hpp"
#include "printing/windows/utf16.hpp"

namespace tavrel::printing::win {
namespace {

using Sev = printing::AlertSeverity;

// Joins the alert codes with commas in the order given and marks a warning with "(w)", so a single
// string comparison checks codes, order and severity together. Any other severity leaves the code
// bare, and no alerts give an empty string.
std::string alerts_text(const std::vector<printing::PrinterAlert>& alerts) {
  std::string out;
  for (const auto& a : alerts) {
    out += (out.empty() ? "" : ",") + a.code + (a.severity == Sev::Warning ? "(w)" : "");
  }
  return out;
}

TEST(PrinterStatusRules, AlertsAndStateFollowTheBitsInOrder) {
  struct Case {
    std::uint32_t status;
    std::uint32_t attributes;
    const char* alerts;
    printing::PrinterState state;
  };
  // Alerts and state are decided separately: user intervention gives an "error" alert while the
  // state stays Idle. A specific fault replaces the general one, so paper out with error gives
  // just "paper_out", but a warning does not, so toner low with error gives both. An empty toner
  // hides a low one. For the state, Offline wins over everything in the all-bits row, and Printing
  // wins over a pause.
  const Case cases[] = {
      {0, 0, "", printing::PrinterState::Idle},
      {kPrinterStatusNoToner | kPrinterStatusTonerLow, 0, "toner_empty",
       printing::PrinterState::Idle},
      {kPrinterStatusTonerLow | kPrinterStatusError, 0, "toner_low(w),error",
       printing::PrinterState::Stopped},
      {kPrinterStatusPaperOut | kPrinterStatusError, 0, "paper_out",
       printing::PrinterState::Stopped},
      {kPrinterStatusPrinting, kPrinterAttributeWorkOffline, "offline",
       printing::PrinterState::Offline},
      {kPrinterStatusNotAvailable, 0, "offline", printing::PrinterState::Offline},
      {kPrinterStatusPaused, 0, "paused", printing::PrinterState::Stopped},
      {kPrinterStatusPaused | kPrinterStatusPrinting, 0, "paused",
       printing::PrinterState::Printing},
      {kPrinterStatusUserIntervention, 0, "error", printing::PrinterState::Idle},
      {kPrinterStatusPaperProblem | kPrinterStatusTonerLow, 0, "toner_low(w),error",
       printing::PrinterState::Idle},
      {0xFFFFFFFF, 0, "paper_out,paper_jam,toner_empty,door_open,output_full,offline,paused",
       printing::PrinterState::Offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status << "/" << c.attributes);
    EXPECT_EQ(alerts_text(alerts_from_status(c.status, c.attributes)), c.alerts);
    EXPECT_EQ(state_from_status(c.status, c.attributes), c.state);
  }
}

// A flag answer is true for exactly 1. Of the others, 0 and 2 are false and -1 gives no value,
// which keeps "no answer" apart from "not supported". A copies limit has to be positive, so 0
// gives no value rather than a limit of zero.
TEST(PrinterStatusRules, CapabilityAnswers) {
  EXPECT_EQ(capability_flag(1), true);
  EXPECT_EQ(capability_flag(0), false);
  EXPECT_EQ(capability_flag(2), false);
  EXPECT_EQ(capability_flag(-1), std::nullopt);
  EXPECT_EQ(copies_limit(0), std::nullopt);
  EXPECT_EQ(copies_limit(-1), std::nullopt);
  EXPECT_EQ(copies_limit(999), 999u);
}

TEST(PrinterStatusRules, MakeAndModelFromTheDriverName) {
  struct Case {
    std::optional<std::string> driver;
    std::optional<std::string> make;
    std::optional<std::string> model;
  };
  // The last row starts with an ideographic space, which is skipped, and has a no-break space
  // after the make, which ends it. Its literals are split because a hex escape takes in every hex
  // digit that follows: "\xBC" joined to "der" would swallow the "de". A driver name of nothing
  // but spaces has no make, yet its model is kept untrimmed.
  const Case cases[] = {
      {"Acme Laser 5100", "Acme", "Acme Laser 5100"},
      {"   ", std::nullopt, "   "},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, ""},
      {"\xE3\x80\x80"
       "Br\xC3\xBC"
       "der\xC2\xA0"
       "X",
       "Br\xC3\xBC"
       "der",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver.value_or("(none)"));
    auto mm = printing::make_and_model(c.driver);
    EXPECT_EQ(mm.make, c.make);
    // A row without a model expects the whole driver name back, unchanged.
    EXPECT_EQ(mm.model, c.model ? c.model : c.driver);
  }
}

// A printer that sends its make and model in another encoding than UTF-8: its bytes are no
// white space, not even the ones a no-break space or an overlong space is made of.
TEST(PrinterStatusRules, IllFormedBytesDoNotSplitTheMake) {
  // In the first row the lone A0 byte stays inside the make, which runs on to the ASCII space. In
  // the last row C2 is a lead byte without its continuation; it must not swallow the space after
  // it, so the make still ends there and keeps the C2.
  const std::pair<std::string, std::string> cases[] = {
      {"Acme\xA0Laser 5100", "Acme\xA0Laser"},
      {"\xC0\xA0"
       "Acme Laser",
       "\xC0\xA0"
       "Acme"},
      {"Acme\xC2 Laser", "Acme\xC2"},
  };
  for (const auto& [driver, make] : cases) {
    // The names hold bytes that are not valid UTF-8, so the trace prints them escaped.
    SCOPED_TRACE(testing::PrintToString(driver));
    EXPECT_EQ(printing::make_and_model(driver).make, make);
  }
}

// Neither case nor trailing spaces are evened out, and with no name in the first argument nothing
// is the default.
TEST(PrinterStatusRules, DefaultMatchIsExact) {
  EXPECT_TRUE(printing::is_default_printer("Office", "Office"));
  EXPECT_FALSE(printing::is_default_printer("office", "Office"));
  EXPECT_FALSE(printing::is_default_printer("Office ", "Office"));
  EXPECT_FALSE(printing::is_default_printer(std::nullopt, "Office"));
}

// The two directions treat bad input differently. UTF-16 with an unpaired surrogate gives no value
// for the whole string, even when valid text follows, while an ill-formed UTF-8 byte becomes
// U+FFFD and the rest is kept.
TEST(Utf16, UnpairedSurrogatesAreRefused) {
  EXPECT_EQ(utf16_to_utf8(u"Ofis \u00c7"), "Ofis \xC3\x87");
  EXPECT_EQ(utf16_to_utf8(u"\U0001F5A8"), "\xF0\x9F\x96\xA8");
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), std::nullopt);
  EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t(0xDC00), u'a'}), std::nullopt);
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x96\xA8 x"), u"\U0001F5A8 x");
  EXPECT_EQ(utf8_to_utf16("a\xFF"), u"a\uFFFD");
}

printing::PrintSettings settings_with(std::optional<printing::PaperSpec> paper,
                                      printing::ColorMode color = printing::ColorMode::Unset,
                                      printing::DuplexMode duplex = printing::DuplexMode::Unset,
                                      std::uint32_t copies = 1) {
  printing::PrintSettings s;
  s.paper = std::move(paper);
  s.color = color;
  s.duplex = duplex;
  s.copies = copies;
  return s;
}

TEST(PageSetup, PaperAndOrientation) {
  const DevModeFields driver{0, 1, 1, 0, 0, 1, 2, 2, 0};
  struct Case {
    printing::PaperSpec paper;
    std::int16_t paper_size, width, length, orientation;
    std::uint32_t paper_fields;
  };
  // A paper goes to the driver either by number or by width and length, never both. The name match
  // is case-sensitive, so "a4" is sent as 2100 by 2970 tenths of a millimetre. A paper wider than
  // tall is landscape and its sides are swapped: 100 by 50 mm becomes width 500, length 1000. In
  // the last row 0.05 mm rounds up to 1 and 5000 mm is held at 32767.
  const Case cases[] = {
      {{"A4", 210, 297}, 9, 0, 0, kOrientPortrait, kDmPaperSize},
      {{"a4", 210, 297}, 0, 2100, 2970, kOrientPortrait, kDmPaperWidth | kDmPaperLength},
      {{std::nullopt, 100, 50}, 0, 500, 1000, kOrientLandscape, kDmPaperWidth | kDmPaperLength},
      {{"Letter", 279.4, 215.9}, 1, 0, 0, kOrientLandscape, kDmPaperSize},
      {{"Legal", 215.9, 355.6}, 5, 0, 0, kOrientPortrait, kDmPaperSize},
      {{"Custom", 0.05, 5000}, 0, 1, 32767, kOrientPortrait, kDmPaperWidth | kDmPaperLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paper.name.value_or("(none)"));
    auto dm = apply_settings(driver, settings_with(c.paper));
    EXPECT_EQ(dm.paper_size, c.paper_size);
    EXPECT_EQ(dm.paper_width, c.width);
    EXPECT_EQ(dm.paper_length, c.length);
    EXPECT_EQ(dm.orientation, c.orientation);
    // Compared for equality, so the colour and duplex bits must stay clear when those settings are
    // unset, even though the driver has values for them.
    EXPECT_EQ(dm.fields, kDmCopies | kDmCollate | kDmOrientation | c.paper_fields);
  }
}

TEST(PageSetup, CopiesColourAndSidesOverTheDriversSettings) {
  // The 0x10000 bit is one the settings do not touch; it has to survive, since new bits are added
  // to the driver's own.
  const DevModeFields driver{0x10000, 2, 8, 0, 0, 1, 2, 1, 0};
  auto untouched = apply_settings(driver, settings_with(std::nullopt, printing::ColorMode::Unset,
                                                        printing::DuplexMode::Unset, 40000));
  // 40000 copies do not fit a signed 16-bit field and are held at its maximum instead of wrapping
  // to a negative number.
  EXPECT_EQ(untouched.copies, 32767);
  EXPECT_EQ(untouched.collate, 1);
  EXPECT_EQ(untouched.orientation, 2);  // no paper: the driver's orientation and paper stay
  EXPECT_EQ(untouched.paper_size, 8);
  EXPECT_EQ(untouched.color, 2);
  EXPECT_EQ(untouched.duplex, 1);
  EXPECT_EQ(untouched.fields, 0x10000u | kDmCopies | kDmCollate);

  auto set = apply_settings(driver, settings_with(std::nullopt, printing::ColorMode::Mono,
                                                  printing::DuplexMode::TwoSidedShort, 3));
  EXPECT_EQ(set.copies, 3);
  EXPECT_EQ(set.color, 1);
  EXPECT_EQ(set.duplex, 3);
  EXPECT_EQ(set.fields, 0x10000u | kDmCopies | kDmCollate | kDmColor | kDmDuplex);
  EXPECT_EQ(apply_settings(driver, settings_with({}, printing::ColorMode::Color,
                                                 printing::DuplexMode::TwoSidedLong))
                .duplex,
            2);
  EXPECT_EQ(apply_settings(driver, settings_with({}, printing::ColorMode::Color)).color, 2);
  EXPECT_EQ(apply_settings(driver, settings_with({}, printing::ColorMode::Color,
                                                 printing::DuplexMode::OneSided))
                .duplex,
            1);
}

// 0.05 mm is half a tenth and rounds to 1, its negative to -1. Both ends are held to the 16-bit
// range, so 99999 mm, which is 999990 tenths, gives 32767.
TEST(PageSetup, TenthsOfMillimetreRoundHalvesAwayAndClamp) {
  EXPECT_EQ(tenths_of_mm(210.0), 2100);
  EXPECT_EQ(tenths_of_mm(0.05), 1);
  EXPECT_EQ(tenths_of_mm(-0.05), -1);
  EXPECT_EQ(tenths_of_mm(99999), 32767);
  EXPECT_EQ(tenths_of_mm(-99999), -32768);
}

// The first number is the copies asked for, the second what the driver accepted. When they agree,
// one pass does it and the device setting is left alone.
TEST(PageSetup, PassesMakeExactlyTheCopiesAsked) {
  EXPECT_EQ(plan_copies(2, 2).passes, 1u);
  EXPECT_EQ(plan_copies(2, 2).device_copies, std::nullopt);
  EXPECT_EQ(plan_copies(2, 1).passes, 2u);
  // A driver that lowers 5 to 3 would print 3 per pass; each pass makes one copy instead.
  EXPECT_EQ(plan_copies(5, 3).passes, 5u);
  // Three copies per pass cannot add up to five: two passes would give six. The device is
  // therefore set to one copy and the document is sent five times.
  EXPECT_EQ(plan_copies(5, 3).device_copies, 1);
  EXPECT_EQ(plan_copies(1, 1).passes, 1u);
}

TEST(PageSetup, OrientationSequencePortraitLandscapePortrait) {
  std::int16_t current = kOrientPortrait;
  std::vector<std::optional<std::int16_t>> changes;
  // The first element names std::pair so that the braced ones after it can take their type from
  // it.
  for (auto [w, h] : {std::pair{612.f, 792.f}, {792.f, 612.f}, {612.f, 792.f}, {500.f, 500.f}}) {
    auto c = orientation_change(current, w, h);
    // Each page is compared with the orientation left by the one before. Without this update the
    // third page would be compared with the starting portrait and report no change, leaving it in
    // landscape.
    if (c) current = *c;
    changes.push_back(c);
  }
  std::vector<std::optional<std::int16_t>> want = {std::nullopt, kOrientLandscape, kOrientPortrait,
                                                   std::nullopt};
  EXPECT_EQ(changes, want);
}

TEST(PageSetup, GeometryCapsTheRenderAt600Dpi) {
  // Points become device dots at 72 to the inch: 612 / 72 * 600 = 5100 and 792 / 72 * 600 = 6600.
  EXPECT_EQ(page_geometry(612, 792, 600, 600), (PageGeometry{5100, 6600, 600, 5100, 6600}));
  // The destination keeps the device's full 1200 dpi, 10200 by 13200, while the rendered bitmap
  // stays at 600 dpi.
  EXPECT_EQ(page_geometry(612, 792, 1200, 1200), (PageGeometry{10200, 13200, 600, 5100, 6600}));
  // With unequal resolutions the render uses the lower one on both axes, so the bitmap is 2550 by
  // 3300 although the destination is 6600 high.
  EXPECT_EQ(page_geometry(612, 792, 300, 600), (PageGeometry{2550, 6600, 300, 2550, 3300}));
  // A tiny page rounds to an empty destination, but the bitmap is kept at least one pixel each
  // way.
  EXPECT_EQ(page_geometry(0.01f, 0.01f, 600, 600), (PageGeometry{0, 0, 600, 1, 1}));
  // A width too large for an int is held at its maximum.
  EXPECT_EQ(page_geometry(1e30f, 1, 600, 600).dest_width, 2147483647);
}

TEST(PageSetup, PdfiumErrorWords) {
  EXPECT_EQ(pdfium_error_text(3), "format error (3)");
  EXPECT_EQ(pdfium_error_text(4), "password error (4)");
  // Codes without words of their own are reported as the general error, with its number 1 in place
  // of the one passed in.
  EXPECT_EQ(pdfium_error_text(0), "general error (1)");
  EXPECT_EQ(pdfium_error_text(77), "general error (1)");
}

TEST(JobRules, JobIdParser) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> id;
  };
  // One leading plus sign is allowed, then decimal digits up to the end of the text. Leading zeros
  // do no harm, and the largest id is 4294967295; one more is refused rather than wrapped to 0.
  const Case cases[] = {
      {"17", 17u},
      {"+17", 17u},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"00042", 42u},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"4294967296", std::nullopt},
      {"1 ", std::nullopt},
      {"++1", std::nullopt},
      {"1e3", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = printing::parse_job_id(c.text);
    // An ASSERT, because the lines below read the value or the error according to this answer.
    ASSERT_EQ(r.ok(), c.id.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.id);
    } else {
      EXPECT_EQ(r.error().message(), "bad job id");
    }
  }
  // The chain adds the cause to the message, which tells an empty text from a number that is too
  // large.
  EXPECT_EQ(printing::parse_job_id("").error().chain(),
            "bad job id: cannot parse integer from empty string");
  EXPECT_EQ(printing::parse_job_id("4294967296").error().chain(),
            "bad job id: number too large to fit in target type");
}

TEST(JobRules, QueuedJobs) {
  using P = printing::OsJobStatus::Printing;
  struct Case {
    JobInfo job;
    printing::OsJobStatus want;
  };
  // A job holds its status, total pages and printed pages, so {Printing, 5, 2} reads as 2 of 5,
  // and a total of 0 as unknown. Printed pages count as printing even without the status bit.
  // Deleting wins over printed, and printed over printing. Fault bits alone leave a queued job
  // Spooling.
  const Case cases[] = {
      {{0, 0, 0}, {printing::OsJobStatus::Spooling{}}},
      {{kJobStatusPrinting, 0, 0}, {P{0u, std::nullopt}}},
      {{0, 0, 3}, {P{3u, std::nullopt}}},
      {{kJobStatusPrinting, 5, 2}, {P{2u, 5u}}},
      {{kJobStatusPrinting | kJobStatusPrinted, 5, 5}, {printing::OsJobStatus::Completed{}}},
      {{kJobStatusComplete, 0, 0}, {printing::OsJobStatus::Completed{}}},
      {{kJobStatusDeleting | kJobStatusPrinted, 0, 0}, {printing::OsJobStatus::Deleted{}}},
      {{kJobStatusPaperOut | kJobStatusError, 4, 0}, {printing::OsJobStatus::Spooling{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job.status);
    EXPECT_EQ(status_of_queued_job(c.job), c.want);
  }
}

TEST(JobRules, VanishedJobsEndAsTheirLastStatusSays) {
  struct Case {
    std::optional<std::uint32_t> last;
    printing::OsJobStatus want;
  };
  // A job last seen printing is taken as completed once it has gone, unless a fault bit was set
  // with it: then its end is unknown and it is NotFound, as it is with no status or a status of 0.
  // A deletion bit decides before any fault, so deleted with error is still Deleted.
  const Case cases[] = {
      {std::nullopt, {printing::OsJobStatus::NotFound{}}},
      {0, {printing::OsJobStatus::NotFound{}}},
      {kJobStatusPrinting, {printing::OsJobStatus::Completed{}}},
      {kJobStatusPrinted, {printing::OsJobStatus::Completed{}}},
      {kJobStatusPrinting | kJobStatusPaperOut, {printing::OsJobStatus::NotFound{}}},
      {kJobStatusComplete | kJobStatusOffline, {printing::OsJobStatus::NotFound{}}},
      {kJobStatusPrinting | kJobStatusError, {printing::OsJobStatus::NotFound{}}},
      {kJobStatusDeleting, {printing::OsJobStatus::Deleted{}}},
      {kJobStatusDeleted | kJobStatusError, {printing::OsJobStatus::Deleted{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last.value_or(99999));
    EXPECT_EQ(status_of_vanished_job(c.last), c.want);
  }
}

}  // namespace
}  // namespace tavrel::printing::win
