// The file checks of a downloaded job and the wire form of every report the engine sends.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "engine/file_checks.hpp"
#include "engine/job_reports.hpp"
#include "json/json.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::engine {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "%PDF-1.4 hello".
constexpr std::string_view kBody = "%PDF-1.4 hello";
// The digest belongs to the exact 14 bytes of the body above. Changing one of them without
// recomputing it turns the rows that expect Ok from a digest into Corrupt.
constexpr std::string_view kBodySha =
    "f31cdee0b4d4fdae0638872f6bb7d0e6ee041386a9055d5e64c25d9d35dc88d1";

using tavrel::test::TempDir;

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters because toupper is undefined for a negative char value.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Each row writes one file and asks for its verdict. A nullopt size or digest means the job stated
// none, so that comparison is left out. Failures of size or signature give Invalid, and only a
// digest that does not match gives Corrupt.
TEST(FileChecks, TableOfContentsSizesAndDigests) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha;
    FileVerdict want;
  };
  const std::string body(kBody);
  // The two optional values treat their blank form differently: a size of 0 switches the size
  // check off, while an empty digest string is still compared and gives Corrupt. The size mismatch
  // row claims 15 bytes for the 14 written.
  const Case cases[] = {
      {"four bytes", "%PDF", std::nullopt, std::nullopt, FileVerdict::Invalid},
      {"empty file", "", std::nullopt, std::nullopt, FileVerdict::Invalid},
      {"signature without dash", "%PDFx-1.4", std::nullopt, std::nullopt, FileVerdict::Invalid},
      {"lower-case signature", "%pdf-1.4", std::nullopt, std::nullopt, FileVerdict::Invalid},
      {"exactly the signature", "%PDF-", std::nullopt, std::nullopt, FileVerdict::Ok},
      {"size mismatch", body, body.size() + 1, std::nullopt, FileVerdict::Invalid},
      {"size zero skips the check", body, 0, std::nullopt, FileVerdict::Ok},
      {"size equal", body, body.size(), std::nullopt, FileVerdict::Ok},
      {"size checked before signature", "nope", 99, std::nullopt, FileVerdict::Invalid},
      {"digest lower-case", body, body.size(), std::string(kBodySha), FileVerdict::Ok},
      {"digest upper-case", body, std::nullopt, upper(kBodySha), FileVerdict::Ok},
      {"digest one short", body, std::nullopt, std::string(kBodySha.substr(1)),
       FileVerdict::Corrupt},
      {"digest one long", body, std::nullopt, std::string(kBodySha) + "0", FileVerdict::Corrupt},
      {"digest empty", body, std::nullopt, std::string(), FileVerdict::Corrupt},
      {"digest of other bytes", body + " ", std::nullopt, std::string(kBodySha),
       FileVerdict::Corrupt},
      {"bad signature wins over bad digest", "%PDF", std::nullopt, std::string(kBodySha),
       FileVerdict::Invalid},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir.write("job-1.pdf", c.content);
    auto verdict = check_spool_file(file, c.size, c.sha);
    // A bad file is a successful result that holds a bad verdict, so an error here means the check
    // itself failed. The assertion has to come before the dereference below.
    ASSERT_TRUE(verdict.ok()) << verdict.error().message();
    EXPECT_EQ(*verdict, c.want);
  }
}

// The link points at a file whose signature and digest are both right, so following it would give
// Ok. Invalid therefore shows that the link itself was turned down.
TEST(FileChecks, OnlyRegularFilesAreReadAndLinksAreNotFollowed) {
  TempDir dir;
  fs::path real = dir.write("real.pdf", kBody);
  fs::path link = dir.path() / "job-link.pdf";
  fs::create_symlink(real, link);
  fs::path folder = dir.path() / "job-dir.pdf";
  fs::create_directory(folder);
  fs::path fifo = dir.path() / "job-fifo.pdf";
  // Nobody ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // A missing file gives the same Invalid verdict as the other paths, not an error result.
  for (const fs::path& p : {link, folder, fifo, dir.path() / "missing.pdf"}) {
    SCOPED_TRACE(p.filename().string());
    auto verdict = check_spool_file(p, std::nullopt, std::string(kBodySha));
    ASSERT_TRUE(verdict.ok());
    EXPECT_EQ(*verdict, FileVerdict::Invalid);
  }
  // The same bytes pass under their own name, which ties the verdict for the link to the link and
  // not to the content.
  auto direct = check_spool_file(real, std::nullopt, std::string(kBodySha));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct, FileVerdict::Ok);
}

TEST(FileChecks, DigestCoversFilesLargerThanOneReadBuffer) {
  TempDir dir;
  // 5 + 3 * 1048576 + 17 gives 3145750 bytes, which is not a multiple of 4, so reading in blocks
  // of any larger power of two ends with a short block.
  std::string big = "%PDF-" + std::string(3 * 1024 * 1024 + 17, 'x');
  fs::path file = dir.write("big.pdf", big);
  auto ok = check_spool_file(file, big.size(), std::nullopt);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, FileVerdict::Ok);
  // The wrong digest has the full 64 digits, so Corrupt comes from comparing it with the content
  // and not from its length.
  auto corrupt = check_spool_file(file, std::nullopt, std::string(64, '0'));
  ASSERT_TRUE(corrupt.ok());
  EXPECT_EQ(*corrupt, FileVerdict::Corrupt);
}

TEST(JobReports, WireTextOfEveryReport) {
  struct Case {
    FinalReport report;
    const char* status;
    const char* detail;
  };
  // The expected texts are compared byte for byte, so key order, a missing key and the unescaped
  // Turkish letters all count. Reports without a message or a spooler id omit the key instead of
  // writing null.
  const Case cases[] = {
      {printer_not_found_report(), "failed",
       R"({"error_code":"printer_not_found","error_message":"Yazıcı bu bilgisayarda bulunamadı."})"},
      {file_expired_report(), "failed", R"({"error_code":"file_expired"})"},
      {file_invalid_report(), "failed",
       R"({"error_code":"file_invalid","error_message":"Dosya geçerli bir PDF değil."})"},
      {file_corrupt_report(), "failed", R"({"error_code":"file_corrupt"})"},
      {spooler_rejected_report("no paper"), "failed",
       R"({"error_code":"spooler_rejected","error_message":"no paper"})"},
      {cancelled_before_print_report(), "cancelled", R"({"error_code":"cancelled_by_user"})"},
      {agent_interrupted_report(), "uncertain", R"({"error_code":"agent_interrupted"})"},
      {agent_state_lost_report(), "uncertain", R"({"error_code":"agent_state_lost"})"},
      {completed_report("12"), "completed", R"({"os_job_id":"12"})"},
      {printer_error_report("jam", "12"), "failed",
       R"({"error_code":"printer_error","error_message":"jam","os_job_id":"12"})"},
      {cancelled_in_spooler_report(error_code::kCancelledAfterStart, "12"), "cancelled",
       R"({"error_code":"cancelled_after_start","os_job_id":"12"})"},
      {os_job_lost_report("12"), "uncertain", R"({"error_code":"os_job_lost","os_job_id":"12"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(c.report.status, c.status);
    EXPECT_EQ(json::write(c.report.detail), c.detail);
  }
  // Progress differs from the final reports: unknown page counts are written as null and keep
  // their keys. The next check shows that a count of 0 stays 0 and is not taken for unknown.
  EXPECT_EQ(json::write(progress_detail("7", std::nullopt, std::nullopt)),
            R"({"os_job_id":"7","pages_printed":null,"pages_total":null})");
  EXPECT_EQ(json::write(progress_detail("7", 0, 5)),
            R"({"os_job_id":"7","pages_printed":0,"pages_total":5})");
  EXPECT_EQ(json::write(empty_detail()), "{}");
}

}  // namespace
}  // namespace tavrel::engine
