// WindowsPrintBackend over the real Win32 spooler and GDI, run under Wine, whose spooler is a
// private CUPS (CUPS_SERVER) started by the Linux-side driver (tavrel_windows_wine_tests). The
// driver runs one of these tests at a time and checks at CUPS what it left there. The PDF renderer
// is our own stand-in DLL (fake_pdfium), whose call log the tests read while they hold it loaded.
//
// Environment, all paths in Windows form:
//   TAVREL_FAKE_PDFIUM_DIR  the folder holding the stand-in "pdfium.dll"
//   TAVREL_SCRATCH          an empty folder for documents; the tests leave notes there

#include <gtest/gtest.h>
#include <windows.h>
#include <winspool.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "printing/windows/windows_print_backend.hpp"

namespace tavrel::test {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

fs::path scratch() {
  return fs::path(env("TAVREL_SCRATCH"));
}
fs::path pdfium_dir() {
  return fs::path(env("TAVREL_FAKE_PDFIUM_DIR"));
}

fs::path write_document(const std::string& name, const std::string& body) {
  fs::path p = scratch() / name;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << "%PDF-1.4\n%tavrel-test-document\n" << body;
  return p;
}

// A note for the driver: what the test did, checked at CUPS afterwards.
void leave_note(const std::string& name, const std::string& text) {
  std::ofstream out(scratch() / name, std::ios::trunc);
  out << text;
}

// The stand-in DLL, held loaded so that its log outlives each print's own load and unload.
class HeldPdfium {
 public:
  HeldPdfium() {
    lib_ = LoadLibraryW((pdfium_dir() / "pdfium.dll").c_str());
    if (lib_ == nullptr) return;
    log_ = reinterpret_cast<const char* (*)()>(
        reinterpret_cast<void*>(GetProcAddress(lib_, "TavrelFakePdfium_Log")));
    live_ = reinterpret_cast<int (*)()>(
        reinterpret_cast<void*>(GetProcAddress(lib_, "TavrelFakePdfium_Live")));
    reset_ = reinterpret_cast<void (*)()>(
        reinterpret_cast<void*>(GetProcAddress(lib_, "TavrelFakePdfium_Reset")));
    if (reset_ != nullptr) reset_();
  }
  ~HeldPdfium() {
    if (lib_ != nullptr) FreeLibrary(lib_);
  }
  bool ok() const { return lib_ != nullptr && log_ && live_ && reset_; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(log_());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Lines that begin with `prefix`.
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  int live() const { return live_(); }

 private:
  HMODULE lib_ = nullptr;
  const char* (*log_)() = nullptr;
  int (*live_)() = nullptr;
  void (*reset_)() = nullptr;
};

// The resolution the printer's DC reports, as the back end will see it.
int printer_dpi_x(const std::string& printer) {
  std::wstring name(printer.begin(), printer.end());
  HDC dc = CreateDCW(nullptr, name.c_str(), nullptr, nullptr);
  if (dc == nullptr) return 0;
  int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  DeleteDC(dc);
  return dpi;
}

// The copies the driver keeps when asked for `copies`.
int driver_copies(const std::string& printer, int copies) {
  std::wstring name(printer.begin(), printer.end());
  HANDLE h = nullptr;
  if (!OpenPrinterW(name.data(), &h, nullptr)) return -1;
  LONG size = DocumentPropertiesW(nullptr, h, name.data(), nullptr, nullptr, 0);
  std::vector<BYTE> buf(size > 0 ? size : 0, 0);
  auto* dm = reinterpret_cast<DEVMODEW*>(buf.data());
  int kept = -1;
  if (size > 0 && DocumentPropertiesW(nullptr, h, name.data(), dm, nullptr, DM_OUT_BUFFER) >= 0) {
    dm->dmCopies = static_cast<short>(copies);
    dm->dmFields |= DM_COPIES;
    DocumentPropertiesW(nullptr, h, name.data(), dm, dm, DM_IN_BUFFER | DM_OUT_BUFFER);
    kept = dm->dmCopies;
  }
  ClosePrinter(h);
  return kept;
}

printing::PrintSettings job(const fs::path& file, const std::string& printer,
                            std::uint32_t copies = 1) {
  printing::PrintSettings s;
  s.document_name = "Tavrel Wine test";
  s.file = file;
  s.printer = printer;
  s.copies = copies;
  return s;
}

bool decimal(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s != "0";
}

const char* kTwoPages = "page 144 216 ff0000\npage 216 144 0000ff\n";

// ---- printers ----

TEST(WinePrinters, ListsTheQueuesOfCups) {
  auto backend = printing::win::make_windows_print_backend(pdfium_dir());
  auto printers = backend->list_printers();
  ASSERT_TRUE(printers) << printers.error().chain();
  std::ostringstream seen;
  int defaults = 0;
  for (const auto& p : *printers) {
    seen << p.system_name << "=" << printing::printer_state_to_json(p.state).get<std::string>()
         << ";";
    EXPECT_NE(p.state, printing::PrinterState::Unknown);
    EXPECT_TRUE(p.supplies == std::nullopt);
    EXPECT_TRUE(p.capabilities.papers.empty());
    if (p.driver_name) {
      EXPECT_EQ(p.model, p.driver_name);
    }
    if (p.is_default) ++defaults;
  }
  EXPECT_LE(defaults, 1);
  leave_note("printers", seen.str());
  auto find = [&](const std::string& name) -> const printing::PrinterInfo* {
    for (const auto& p : *printers) {
      if (p.system_name == name) return &p;
    }
    return nullptr;
  };
  for (const char* name : {"eve", "file", "paused"}) {
    EXPECT_NE(find(name), nullptr) << name << " not in " << seen.str();
  }
  if (const printing::PrinterInfo* file = find("file")) {
    EXPECT_TRUE(file->driver_name.has_value());
    EXPECT_TRUE(file->capabilities.color.has_value());
    EXPECT_TRUE(file->capabilities.max_copies.has_value());
  }
  // A disabled queue: stopped with a "paused" alert where the spooler carries the queue's
  // state, idle where it does not (Wine 8 gives every queue the status 0).
  if (const printing::PrinterInfo* paused = find("paused")) {
    if (paused->state == printing::PrinterState::Stopped) {
      ASSERT_FALSE(paused->alerts.empty());
      EXPECT_EQ(paused->alerts[0].code, "paused");
    } else {
      EXPECT_EQ(paused->state, printing::PrinterState::Idle);
    }
  }
}

// ---- printing ----

TEST(WinePrint, TwoPagesBecomeOneJobRenderedAtTheDeviceResolution) {
  HeldPdfium pdfium;
  ASSERT_TRUE(pdfium.ok());
  auto backend = printing::win::make_windows_print_backend(pdfium_dir());
  auto id = backend->print(job(write_document("two.pdf", kTwoPages), "file"));
  ASSERT_TRUE(id) << id.error().chain();
  EXPECT_TRUE(decimal(*id)) << *id;
  leave_note("job", *id);

  int r = std::min(printer_dpi_x("file"), 600);
  ASSERT_GT(r, 0);
  auto renders = pdfium.lines("render");
  ASSERT_EQ(renders.size(), 2u);
  // 144 x 216 points = 2 x 3 inches, then the landscape page 3 x 2.
  EXPECT_EQ(renders[0].substr(0, 7 + 6), "render ff0000");
  EXPECT_NE(renders[0].find(" " + std::to_string(2 * r) + "x" + std::to_string(3 * r) + " "),
            std::string::npos)
      << renders[0];
  EXPECT_EQ(renders[1].substr(0, 13), "render 0000ff");
  EXPECT_NE(renders[1].find(" " + std::to_string(3 * r) + "x" + std::to_string(2 * r) + " "),
            std::string::npos)
      << renders[1];
  EXPECT_NE(renders[0].find("rotate 0 flags 1"), std::string::npos) << renders[0];
  // No form fields: the environment is left at once; everything is released.
  EXPECT_EQ(pdfium.lines("form init").size(), 1u);
  EXPECT_EQ(pdfium.lines("form exit").size(), 1u);
  EXPECT_TRUE(pdfium.lines("forms drawn").empty());
  EXPECT_EQ(pdfium.lines().back(), "destroy");
  EXPECT_EQ(pdfium.live(), 0);
}

TEST(WinePrint, CopiesAreMadeByTheDriverOrByPasses) {
  HeldPdfium pdfium;
  ASSERT_TRUE(pdfium.ok());
  int kept = driver_copies("file", 2);
  ASSERT_GT(kept, 0);
  auto backend = printing::win::make_windows_print_backend(pdfium_dir());
  auto id = backend->print(job(write_document("copies.pdf", kTwoPages), "file", 2));
  ASSERT_TRUE(id) << id.error().chain();
  // Passes only when the driver did not take the count; either way one spooler job.
  std::size_t passes = kept < 2 ? 2 : 1;
  auto renders = pdfium.lines("render");
  ASSERT_EQ(renders.size(), 2 * passes);
  for (std::size_t i = 0; i < renders.size(); ++i) {
    EXPECT_EQ(renders[i].substr(7, 6), i % 2 == 0 ? "ff0000" : "0000ff") << i;
  }
  leave_note("copies", std::to_string(kept) + " " + std::to_string(passes));
}

TEST(WinePrint, FormFieldsAreDrawnOverThePage) {
  HeldPdfium pdfium;
  ASSERT_TRUE(pdfium.ok());
  auto backend = printing::win::make_windows_print_backend(pdfium_dir());
  auto id = backend->print(job(write_document("form.pdf", "form\npage 144 144 00ff00\n"), "file"));
  ASSERT_TRUE(id) << id.error().chain();
  ASSERT_EQ(pdfium.lines("forms drawn").size(), 1u);
  EXPECT_NE(pdfium.lines("forms drawn")[0].find("flags 1"), std::string::npos);
  EXPECT_EQ(pdfium.lines("form exit").size(), 1u);
  EXPECT_EQ(pdfium.live(), 0);
}

TEST(WinePrint, LibraryMissingFromEveryLocation) {
  fs::create_directories(scratch() / "empty");
  auto backend = printing::win::make_windows_print_backend(scratch() / "empty");
  auto id = backend->print(job(write_document("missing.pdf", kTwoPages), "file"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message().rfind("PDFium not available: ", 0), 0u) << id.error().chain();
}

// Run by the driver with the stand-in's folder on the DLL search path (WINEPATH) only.
TEST(WinePrint, LibraryFoundOnTheSearchPath) {
  fs::create_directories(scratch() / "empty");
  auto backend = printing::win::make_windows_print_backend(scratch() / "empty");
  auto id = backend->print(job(write_document("path.pdf", "page 144 144 ff0000\n"), "file"));
  ASSERT_TRUE(id) << id.error().chain();
}

TEST(WinePrint, DocumentsTheLibraryOrTheSystemRefuse) {
  HeldPdfium pdfium;
  ASSERT_TRUE(pdfium.ok());
  auto backend = printing::win::make_windows_print_backend(pdfium_dir());
  struct Case {
    const char* what;
    fs::path file;
    const char* cause;  // expected text after the prefix, or empty for any
  };
  fs::path garbage = scratch() / "garbage.pdf";
  std::ofstream(garbage, std::ios::binary) << "%PDF-1.4\nnot our format\n";
  const Case cases[] = {
      {"refused format", garbage, ""},
      {"password", write_document("locked.pdf", "password\n"), ""},
      {"no such file", scratch() / "nowhere.pdf", ""},
  };
  for (const Case& c : cases) {
    auto id = backend->print(job(c.file, "file"));
    ASSERT_FALSE(id) << c.what;
    EXPECT_EQ(id.error().message().rfind("PDF açılamadı: ", 0), 0u)
        << c.what << ": " << id.error().chain();
    EXPECT_GT(id.error().message().size(), std::string("PDF açılamadı: ").size()) << c.what;
  }
  EXPECT_EQ(pdfium.lines("init").size(), 3u);
  EXPECT_EQ(pdfium.lines("destroy").size(), 3u);
  EXPECT_EQ(pdfium.live(), 0);
}

TEST(WinePrint, UnknownPrinter) {
  HeldPdfium pdfium;
  ASSERT_TRUE(pdfium.ok());
  auto backend = printing::win::make_windows_print_backend(pdfium_dir());
  auto id = backend->print(job(write_document("unknown.pdf", kTwoPages), "no-such-queue"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "OpenPrinter");
  EXPECT_NE(id.error().chain(), "OpenPrinter") << "the Windows error is the cause";
  EXPECT_TRUE(pdfium.lines("render").empty());
  EXPECT_EQ(pdfium.live(), 0);

  auto status = backend->job_status("no-such-queue", "1");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "OpenPrinter");
  auto cancel = backend->cancel_job("no-such-queue", "1");
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().message(), "OpenPrinter");
}

TEST(WinePrint, ARenderFailureAbandonsTheSpoolerDocument) {
  HeldPdfium pdfium;
  ASSERT_TRUE(pdfium.ok());
  auto backend = printing::win::make_windows_print_backend(pdfium_dir());
  auto id = backend->print(
      job(write_document("nobitmap.pdf", "nobitmap\npage 144 144 ff0000\n"), "file"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message().rfind("render: ", 0), 0u) << id.error().chain();
  EXPECT_EQ(pdfium.live(), 0);
}

// ---- spooler jobs ----

TEST(WineJobs, StatusAndCancelAfterPrinting) {
  auto backend = printing::win::make_windows_print_backend(pdfium_dir());
  auto id = backend->print(job(write_document("status.pdf", "page 144 144 ff0000\n"), "file"));
  ASSERT_TRUE(id) << id.error().chain();
  // Wine forgets a job at EndDoc; Windows keeps it while it prints. Either answer is a status.
  auto status = backend->job_status("file", *id);
  ASSERT_TRUE(status) << status.error().chain();
  leave_note("status", std::to_string(status->value.index()));
  // A job id the spooler never returned.
  auto never = backend->job_status("file", "4000000000");
  ASSERT_TRUE(never) << never.error().chain();
  EXPECT_TRUE(never->is<printing::OsJobStatus::NotFound>());
  // Ids that are not a job's never reach the spooler.
  for (const char* bad : {"", "-1", "4294967296", "+"}) {
    auto s = backend->job_status("file", bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "bad job id");
    auto c = backend->cancel_job("file", bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().message(), "bad job id");
  }
  auto cancel = backend->cancel_job("file", *id);
  leave_note("cancel", cancel ? "ok" : cancel.error().chain());
}

}  // namespace
}  // namespace tavrel::test
