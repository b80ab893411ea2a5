/*
 * Checks how a job's copy count and options turn into the record a print back end receives, and
 * how that record goes through the blocking print call. Two table tests call build_print_settings
 * directly and compare its fields with expected values. The last test goes through
 * run_print_blocking with a scripted back end and compares the recorded settings with what
 * build_print_settings gives for the same arguments, so it relies on the tables for the values
 * themselves.
 */
#include "engine/print_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fake_print_backend.hpp"
#include "temp_dir.hpp"

namespace tavrel::engine {
namespace {

namespace fs = std::filesystem;
using json::Json;

TEST(PrintSettings, MapsCopiesColourAndDuplex) {
  struct Case {
    const char* name;
    std::uint32_t copies;
    PrintOptions options;
    std::uint32_t want_copies;
    printing::ColorMode want_color;
    printing::DuplexMode want_duplex;
  };
  using C = printing::ColorMode;
  using D = printing::DuplexMode;
  // Copies are held to 1 to 999: 0 becomes 1, while 1000 and UINT32_MAX both become 999. Colour
  // and duplex words must match exactly, case included. An unknown word such as "Color" or
  // "two_sided" is no error: it leaves the field Unset.
  const Case cases[] = {
      {"copies 0", 0, {}, 1, C::Unset, D::Unset},
      {"copies 1", 1, {}, 1, C::Unset, D::Unset},
      {"copies 998", 998, {}, 998, C::Unset, D::Unset},
      {"copies 999", 999, {}, 999, C::Unset, D::Unset},
      {"copies 1000", 1000, {}, 999, C::Unset, D::Unset},
      {"copies max", UINT32_MAX, {}, 999, C::Unset, D::Unset},
      {"color", 1, {.color = "color"}, 1, C::Color, D::Unset},
      {"mono", 1, {.color = "mono"}, 1, C::Mono, D::Unset},
      {"Color", 1, {.color = "Color"}, 1, C::Unset, D::Unset},
      {"MONO", 1, {.color = "MONO"}, 1, C::Unset, D::Unset},
      {"one_sided", 1, {.duplex = "one_sided"}, 1, C::Unset, D::OneSided},
      {"long", 1, {.duplex = "two_sided_long"}, 1, C::Unset, D::TwoSidedLong},
      {"short", 1, {.duplex = "two_sided_short"}, 1, C::Unset, D::TwoSidedShort},
      {"two_sided", 1, {.duplex = "two_sided"}, 1, C::Unset, D::Unset},
      {"both", 3, {.color = "mono", .duplex = "two_sided_long"}, 3, C::Mono, D::TwoSidedLong},
      // Orientation never reaches the record: the back end takes it from the paper's shape.
      {"orientation", 1, {.orientation = "landscape"}, 1, C::Unset, D::Unset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printing::PrintSettings s =
        build_print_settings("/spool/job-1.pdf", "Office", c.copies, c.options);
    // The document name is the same for every case; neither the file's name nor an option reaches
    // it.
    EXPECT_EQ(s.document_name, "Tavrel");
    EXPECT_EQ(s.file, fs::path("/spool/job-1.pdf"));
    EXPECT_EQ(s.printer, "Office");
    EXPECT_EQ(s.copies, c.want_copies);
    EXPECT_EQ(s.color, c.want_color);
    EXPECT_EQ(s.duplex, c.want_duplex);
    EXPECT_EQ(s.paper, std::nullopt);
  }
}

TEST(PrintSettings, MapsPaper) {
  struct Case {
    const char* paper;  // JSON text; nullptr: no paper option
    std::optional<printing::PaperSpec> want;
  };
  const printing::PaperSpec a4{"A4", 210, 297};
  // A paper counts only when it is an object whose width and height are both JSON numbers, so
  // "297" in quotes gives none. The name is optional: the number 4 is dropped as a name and the
  // sizes still stand. Each size must be above 0 and at most 10000, so 0.001 and 10000 pass while
  // 0 and 10000.5 do not.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"null", std::nullopt},
      {R"("A4")", std::nullopt},
      {"[210,297]", std::nullopt},
      {R"({"name":"A4"})", std::nullopt},
      {R"({"name":"A4","width_mm":210,"height_mm":297})", a4},
      {R"({"name":"A4","width_mm":210,"height_mm":297,"x":1})", a4},
      {R"({"name":4,"width_mm":210.5,"height_mm":297})",
       printing::PaperSpec{std::nullopt, 210.5, 297}},
      {R"({"width_mm":100,"height_mm":150})", printing::PaperSpec{std::nullopt, 100, 150}},
      {R"({"name":"A4","width_mm":210,"height_mm":"297"})", std::nullopt},
      {R"({"name":"A4","height_mm":297})", std::nullopt},
      // Sizes no sheet can have give the driver's own paper.
      {R"({"width_mm":-5,"height_mm":0})", std::nullopt},
      {R"({"width_mm":0,"height_mm":297})", std::nullopt},
      {R"({"width_mm":210,"height_mm":-297})", std::nullopt},
      {R"({"width_mm":10000,"height_mm":10000})", printing::PaperSpec{std::nullopt, 10000, 10000}},
      {R"({"width_mm":210,"height_mm":10000.5})", std::nullopt},
      {R"({"width_mm":1e300,"height_mm":297})", std::nullopt},
      {R"({"width_mm":0.001,"height_mm":1})", printing::PaperSpec{std::nullopt, 0.001, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paper ? c.paper : "<none>");
    PrintOptions options;
    // A null pointer leaves the option unset, whereas the text "null" sets it to a JSON null. Both
    // must end without a paper.
    if (c.paper) options.paper = Json::parse(c.paper);
    EXPECT_EQ(build_print_settings("/f.pdf", "P", 1, options).paper, c.want);
  }
}

TEST(PrintSettings, RunPrintHandsTheRecordToTheBackEndOnce) {
  const test::TempDir dir("tavrel-print");
  const fs::path file = dir / "job-J1.pdf";
  std::ofstream(file, std::ios::binary) << "%PDF-1.7 body";

  auto backend = std::make_shared<test::FakePrintBackend>();
  // The scripted results are used up in order: the first print succeeds with the id "77", the
  // second fails.
  backend->script_print(std::string("77"));
  backend->script_print(Fail("StartDoc failed"));
  PrintOptions options{
      .color = "color", .duplex = "one_sided", .paper = std::nullopt, .orientation = std::nullopt};

  auto first = run_print_blocking(backend, file, "Office", 2, options);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "77");
  auto second = run_print_blocking(backend, file, "Office", 0, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "StartDoc failed");  // unchanged

  auto prints = backend->prints();
  // One record per call, the failed one included: a failure is handed back to the caller and not
  // tried again.
  ASSERT_EQ(prints.size(), 2u);
  EXPECT_EQ(prints[0].settings, build_print_settings(file, "Office", 2, options));
  EXPECT_EQ(prints[0].file_bytes, "%PDF-1.7 body");
  // The second call asked for 0 copies, so this shows that the limits apply on this path too.
  EXPECT_EQ(prints[1].settings.copies, 1u);
}

}  // namespace
}  // namespace tavrel::engine
