#pragma once

// The thin seams between the Windows back end's logic and the operating system: the spooler,
// GDI, files and the run-time loaded PDF renderer. Each call stands for one Windows or PDFium
// call, so that the logic's call order is the order of the real calls; the Windows build
// implements them over the real API, tests over recording fakes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "printing/windows/devmode.hpp"
#include "printing/windows/job_rules.hpp"

namespace tavrel::printing::win {

using Handle = void*;

// One PRINTER_INFO_2 entry, texts as the spooler holds them (null members absent).
struct PrinterEntry {
  std::optional<std::u16string> name;
  std::optional<std::u16string> driver;
  std::optional<std::u16string> port;
  std::uint32_t status = 0;
  std::uint32_t attributes = 0;
};

// Errors the spooler ports return carry the Windows error ("error 5: Access is denied.").
class SpoolerPort {
 public:
  virtual ~SpoolerPort() = default;
  // EnumPrintersW, level 2, local and connected printers.
  virtual std::uint32_t enum_printers_needed() = 0;
  virtual Result<std::vector<PrinterEntry>> enum_printers(std::uint32_t size) = 0;
  // GetDefaultPrinterW: the size in characters with the NUL, then the name (nothing when the
  // second call fails).
  virtual std::uint32_t default_printer_size() = 0;
  virtual std::optional<std::u16string> default_printer(std::uint32_t size) = 0;
  virtual std::int32_t device_capabilities(const std::string& printer, const std::string& port,
                                           std::uint16_t capability) = 0;
  virtual Result<Handle> open_printer(const std::string& name) = 0;
  virtual bool close_printer(Handle printer) = 0;
  // GetJobW level 1: the bytes needed, then the job (nothing when the call fails).
  virtual std::uint32_t get_job_needed(Handle printer, std::uint32_t job_id) = 0;
  virtual std::optional<JobInfo> get_job(Handle printer, std::uint32_t job_id,
                                         std::uint32_t size) = 0;
  // SetJobW with JOB_CONTROL_DELETE.
  virtual bool delete_job(Handle printer, std::uint32_t job_id) = 0;
  // DocumentPropertiesW: mode 0 (size), DM_OUT_BUFFER, DM_IN_BUFFER | DM_OUT_BUFFER.
  virtual std::int32_t devmode_size(Handle printer, const std::string& name) = 0;
  virtual std::int32_t devmode_get(Handle printer, const std::string& name, DevModeBuffer& out) = 0;
  virtual std::int32_t devmode_merge(Handle printer, const std::string& name,
                                     DevModeBuffer& in_out) = 0;
};

// A page image as StretchDIBits takes it: 32-bit rows from the top.
struct DibDraw {
  int dest_x = 0;
  int dest_y = 0;
  int dest_width = 0;
  int dest_height = 0;
  int src_width = 0;
  int src_height = 0;
  const void* bits = nullptr;
};

inline constexpr int kLogPixelsX = 88;
inline constexpr int kLogPixelsY = 90;
inline constexpr int kPhysicalOffsetX = 112;
inline constexpr int kPhysicalOffsetY = 113;

class GdiPort {
 public:
  virtual ~GdiPort() = default;
  // Null when no DC could be made.
  virtual Handle create_dc(const std::string& device, const DevModeBuffer& devmode) = 0;
  virtual void reset_dc(Handle dc, const DevModeBuffer& devmode) = 0;
  virtual int start_doc(Handle dc, const std::string& document_name) = 0;
  virtual int start_page(Handle dc) = 0;
  virtual int device_caps(Handle dc, int index) = 0;
  virtual int stretch_dib(Handle dc, const DibDraw& draw) = 0;
  virtual int end_page(Handle dc) = 0;
  virtual int end_doc(Handle dc) = 0;
  virtual int abort_doc(Handle dc) = 0;
  virtual bool delete_dc(Handle dc) = 0;
};

// The job's file, open for PDFium's block reads.
class PdfFile {
 public:
  virtual ~PdfFile() = default;  // closes the file
  virtual std::uint32_t length() = 0;
  // Bytes read at `position`; 0 when the seek or the read fails.
  virtual std::size_t read_at(std::uint64_t position, unsigned char* buffer, std::size_t size) = 0;
};

class SystemPort {
 public:
  virtual ~SystemPort() = default;
  virtual std::optional<std::filesystem::path> executable_dir() = 0;
  // Error: the operating system's description.
  virtual Result<std::unique_ptr<PdfFile>> open_file(const std::filesystem::path& path) = 0;
};

struct BitmapPixels {
  const void* buffer = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
};

// One loaded and bound PDFium library; destroying it frees the library.
class Pdfium {
 public:
  virtual ~Pdfium() = default;
  virtual void init_library() = 0;
  virtual void destroy_library() = 0;
  // The file stays in use until close_document.
  virtual Handle load_custom_document(PdfFile& file) = 0;
  virtual unsigned long get_last_error() = 0;
  virtual Handle init_form_fill_environment(Handle document) = 0;
  virtual int get_form_type(Handle document) = 0;
  virtual void exit_form_fill_environment(Handle form) = 0;
  virtual void close_document(Handle document) = 0;
  virtual int get_page_count(Handle document) = 0;
  virtual Handle load_page(Handle document, int index) = 0;
  virtual float page_width(Handle page) = 0;
  virtual float page_height(Handle page) = 0;
  virtual void close_page(Handle page) = 0;
  // BGRA, no external buffer, stride chosen by PDFium.
  virtual Handle bitmap_create(int width, int height) = 0;
  virtual void bitmap_fill_white(Handle bitmap, int width, int height) = 0;
  virtual void render_page(Handle bitmap, Handle page, int width, int height) = 0;
  virtual void draw_forms(Handle form, Handle bitmap, Handle page, int width, int height) = 0;
  virtual BitmapPixels bitmap_pixels(Handle bitmap) = 0;
  virtual void bitmap_destroy(Handle bitmap) = 0;
};

class PdfiumLoader {
 public:
  virtual ~PdfiumLoader() = default;
  // Loads the library at `path` (a full path, or a bare file name for the system's search)
  // and binds every export by name; the error describes what failed.
  virtual Result<std::unique_ptr<Pdfium>> load(const std::filesystem::path& path) = 0;
};

struct WindowsPorts {
  std::shared_ptr<SpoolerPort> spooler;
  std::shared_ptr<GdiPort> gdi;
  std::shared_ptr<SystemPort> system;
  std::shared_ptr<PdfiumLoader> pdfium;
};

}  // namespace tavrel::printing::win
