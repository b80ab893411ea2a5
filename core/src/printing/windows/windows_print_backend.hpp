#pragma once

// The printer back end of Windows: the spooler's printers, PDF jobs rasterised by PDFium onto
// a printer DC, the spooler's job status and cancel. The logic runs over the ports, so the
// same code is tested here against fakes and built for Windows over the real API.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printing/printer.hpp"
#include "printing/windows/job_rules.hpp"
#include "printing/windows/ports.hpp"

namespace tavrel::printing::win {

class WindowsPrintBackend : public PrintBackend {
 public:
  // `pdfium_dir` absent: the folder of the running program.
  WindowsPrintBackend(std::optional<std::filesystem::path> pdfium_dir, win::WindowsPorts ports);

  Result<std::vector<PrinterInfo>> list_printers() override;
  Result<std::string> print(const PrintSettings& settings) override;
  Result<OsJobStatus> job_status(const std::string& printer, const std::string& job_id) override;
  Status cancel_job(const std::string& printer, const std::string& job_id) override;

 private:
  struct Document;
  struct Printer;
  Result<std::string> print_with_library(win::Pdfium& pdfium, const PrintSettings& settings);
  Result<std::string> print_document(win::Pdfium& pdfium, Document& doc,
                                     const PrintSettings& settings);
  Result<std::string> spool(win::Pdfium& pdfium, Document& doc, Printer& printer,
                            const PrintSettings& settings);
  Status print_page(win::Pdfium& pdfium, Document& doc, Printer& printer, win::Handle dc,
                    win::Handle page);
  void close_printer(win::Handle printer);

  std::optional<std::filesystem::path> pdfium_dir_;
  win::JobStatusCache job_status_cache_;
  win::WindowsPorts ports_;
};

// The back end over the real Windows API (built only for Windows).
std::shared_ptr<PrintBackend> make_windows_print_backend(
    std::optional<std::filesystem::path> pdfium_dir);

}  // namespace tavrel::printing::win
