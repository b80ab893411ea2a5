/*
 * Stands in for the spooler, GDI, file system and PDFium, so that a print can run without Windows.
 * FakeWindows creates one log and gives it to its four fakes; FakeSystem passes it on to the files
 * it opens and FakeLoader to the PDFium it loads, so calls from different ports end up in one
 * sequence. ports() shares the fakes with the back end, which lets a test change an answer between
 * two calls. PDFium's answers are the exception: they are copied at load and must be set before
 * it.
 */
#pragma once

// Recording fakes of the Windows back end's ports: every call that matters for order or
// clean-up is appended to one shared log, and each fake's answers are plain fields.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "printing/windows/ports.hpp"

namespace tavrel::test {

using Log = std::vector<std::string>;

// Makes a recognisable handle from a number. Nothing in the fakes dereferences one, and 0 is kept
// for failure because it gives a null handle.
inline printing::win::Handle handle(std::uintptr_t v) {
  return reinterpret_cast<printing::win::Handle>(v);
}

struct FakeSpooler : printing::win::SpoolerPort {
  explicit FakeSpooler(std::shared_ptr<Log> l) : log(std::move(l)) {}
  std::shared_ptr<Log> log;

  // The size the enumeration claims to need. With 0 the back end takes the list to be empty and
  // doesn't call enum_printers.
  std::uint32_t needed = 0;
  bool enum_fails = false;
  std::vector<printing::win::PrinterEntry> entries;
  std::uint32_t default_size = 0;
  std::optional<std::u16string> default_name;
  std::map<std::uint16_t, std::int32_t> caps;  // by capability, for every printer
  std::vector<std::string> caps_calls;

  std::set<std::string> known_printers = {"P"};
  std::map<std::uint32_t, printing::win::JobInfo> jobs;  // the queue
  // Fails the data call alone; get_job_needed still reports a size for a queued job.
  bool get_job_fails = false;
  bool delete_fails = false;

  std::int32_t devmode_bytes = 220;
  // A negative value means failure and leaves the buffer unwritten.
  std::int32_t devmode_get_result = 1;
  std::int16_t driver_copy_limit = 999;  // the merge lowers dmCopies to this
  printing::win::DevModeFields driver_defaults{0, 1, 9, 0, 0, 1, 2, 1, 0};
  printing::win::DevModeFields merged;  // what the driver saw at the merge

  std::uint32_t enum_printers_needed() override { return needed; }
  Result<std::vector<printing::win::PrinterEntry>> enum_printers(std::uint32_t) override {
    log->push_back("EnumPrinters");
    if (enum_fails) return Fail("error 1722: The RPC server is unavailable.");
    return entries;
  }
  std::uint32_t default_printer_size() override { return default_size; }
  std::optional<std::u16string> default_printer(std::uint32_t) override { return default_name; }
  // Not in the shared log but in caps_calls, as "printer|port|capability", so order checks aren't
  // cluttered by it. A capability missing from the map answers -1, as Windows does for an
  // unsupported one.
  std::int32_t device_capabilities(const std::string& printer, const std::string& port,
                                   std::uint16_t capability) override {
    caps_calls.push_back(printer + "|" + port + "|" + std::to_string(capability));
    auto it = caps.find(capability);
    return it == caps.end() ? -1 : it->second;
  }
  Result<printing::win::Handle> open_printer(const std::string& name) override {
    log->push_back("OpenPrinter " + name);
    if (!known_printers.count(name)) return Fail("error 1801: The printer name is invalid.");
    return handle(0x50);
  }
  bool close_printer(printing::win::Handle) override {
    log->push_back("ClosePrinter");
    return true;
  }
  // 64 is just a size other than 0; 0 says the job is gone.
  std::uint32_t get_job_needed(printing::win::Handle, std::uint32_t id) override {
    log->push_back("GetJob size " + std::to_string(id));
    return jobs.count(id) ? 64 : 0;
  }
  std::optional<printing::win::JobInfo> get_job(printing::win::Handle, std::uint32_t id,
                                                std::uint32_t) override {
    log->push_back("GetJob " + std::to_string(id));
    if (get_job_fails || !jobs.count(id)) return std::nullopt;
    return jobs[id];
  }
  // delete_fails is tested first, so a forced failure leaves the job in the queue. An unknown id
  // erases nothing and fails too.
  bool delete_job(printing::win::Handle, std::uint32_t id) override {
    log->push_back("SetJob delete " + std::to_string(id));
    return !delete_fails && jobs.erase(id) > 0;
  }
  std::int32_t devmode_size(printing::win::Handle, const std::string&) override {
    log->push_back("DocumentProperties size");
    return devmode_bytes;
  }
  std::int32_t devmode_get(printing::win::Handle, const std::string&,
                           printing::win::DevModeBuffer& out) override {
    log->push_back("DocumentProperties get");
    if (devmode_get_result >= 0) printing::win::write_devmode(out, driver_defaults);
    return devmode_get_result;
  }
  std::int32_t devmode_merge(printing::win::Handle, const std::string&,
                             printing::win::DevModeBuffer& io) override {
    log->push_back("DocumentProperties merge");
    // Kept before the limit is applied, so a test can tell the request from the driver's answer in
    // io: asked for 3 with a limit of 2, merged holds 3 and io gets 2.
    merged = printing::win::read_devmode(io);
    auto dm = merged;
    if (dm.copies > driver_copy_limit) dm.copies = driver_copy_limit;
    printing::win::write_devmode(io, dm);
    return 1;
  }
};

struct FakeGdi : printing::win::GdiPort {
  explicit FakeGdi(std::shared_ptr<Log> l) : log(std::move(l)) {}
  std::shared_ptr<Log> log;

  bool create_fails = false;
  // Becomes the job id of a successful print; 0 makes StartDoc fail.
  int start_doc_result = 42;
  int start_page_fails_at = -1;  // the n-th StartPage (from 0) answers 0
  int end_page_fails_at = -1;
  int end_doc_result = 1;
  int dpi = 600;
  int offset = 50;
  std::vector<printing::win::DibDraw> draws;
  // Recorded even when the creation is set to fail.
  printing::win::DevModeFields devmode_at_create;
  int start_pages = 0;
  int end_pages = 0;

  printing::win::Handle create_dc(const std::string& device,
                                  const printing::win::DevModeBuffer& dm) override {
    log->push_back("CreateDC " + device);
    devmode_at_create = printing::win::read_devmode(dm);
    return create_fails ? nullptr : handle(0xDC);
  }
  void reset_dc(printing::win::Handle, const printing::win::DevModeBuffer& dm) override {
    // The orientation is part of the line so a test can see which way the page was turned.
    log->push_back("ResetDC " + std::to_string(printing::win::read_devmode(dm).orientation));
  }
  int start_doc(printing::win::Handle, const std::string& name) override {
    log->push_back("StartDoc " + name);
    return start_doc_result;
  }
  int start_page(printing::win::Handle) override {
    log->push_back("StartPage");
    // The count goes up after the comparison: with start_page_fails_at = 1 the first call answers
    // 1 and the second 0. The default of -1 matches no call, since counting starts at 0.
    return start_pages++ == start_page_fails_at ? 0 : 1;
  }
  // Both resolutions answer dpi and any other index answers offset, so the horizontal and vertical
  // margins are equal.
  int device_caps(printing::win::Handle, int index) override {
    return index == printing::win::kLogPixelsX || index == printing::win::kLogPixelsY ? dpi
                                                                                      : offset;
  }
  int stretch_dib(printing::win::Handle, const printing::win::DibDraw& d) override {
    log->push_back("StretchDIBits");
    draws.push_back(d);
    // StretchDIBits returns the number of scan lines copied, so this reports the whole image as
    // drawn.
    return d.src_height;
  }
  int end_page(printing::win::Handle) override {
    log->push_back("EndPage");
    return end_pages++ == end_page_fails_at ? 0 : 1;
  }
  int end_doc(printing::win::Handle) override {
    log->push_back("EndDoc");
    return end_doc_result;
  }
  int abort_doc(printing::win::Handle) override {
    log->push_back("AbortDoc");
    return 1;
  }
  bool delete_dc(printing::win::Handle) override {
    log->push_back("DeleteDC");
    return true;
  }
};

struct FakeFile : printing::win::PdfFile {
  explicit FakeFile(std::shared_ptr<Log> l) : log(std::move(l)) {}
  // Logging from the destructor shows when the back end lets go of the file, which has to be after
  // the document that reads from it is closed.
  ~FakeFile() override { log->push_back("close file"); }
  std::shared_ptr<Log> log;
  std::uint32_t length() override { return 1000; }
  // Claims a full read but leaves the buffer untouched; FakePdfium asks for the length and nothing
  // else.
  std::size_t read_at(std::uint64_t, unsigned char*, std::size_t size) override { return size; }
};

struct FakeSystem : printing::win::SystemPort {
  explicit FakeSystem(std::shared_ptr<Log> l) : log(std::move(l)) {}
  std::shared_ptr<Log> log;
  std::optional<std::filesystem::path> exe_dir = "C:/Program/Tavrel";
  bool open_fails = false;
  std::optional<std::filesystem::path> executable_dir() override { return exe_dir; }
  // The FakeFile is created only on success, so a failed open adds no "close file" to the log.
  Result<std::unique_ptr<printing::win::PdfFile>> open_file(
      const std::filesystem::path& p) override {
    log->push_back("open file " + p.generic_string());
    if (open_fails) return Fail("error 2: The system cannot find the file specified.");
    return std::unique_ptr<printing::win::PdfFile>(std::make_unique<FakeFile>(log));
  }
};

// In points; the default is US Letter, 8.5 x 11 inches at 72 points to the inch.
struct FakePage {
  float width = 612;
  float height = 792;
  bool loads = true;
};

struct FakePdfium : printing::win::Pdfium {
  FakePdfium(std::shared_ptr<Log> l, std::vector<FakePage> p, bool doc_fail, int form,
             bool bitmap_fail)
      : log(std::move(l)),
        pages(std::move(p)),
        doc_fails(doc_fail),
        form_type(form),
        bitmap_fails(bitmap_fail) {}
  // The object stands for the loaded DLL, so its destruction is the unloading and has to come
  // after FPDF_DestroyLibrary.
  ~FakePdfium() override { log->push_back("FreeLibrary"); }
  std::shared_ptr<Log> log;
  std::vector<FakePage> pages;
  bool doc_fails;
  int form_type;
  bool bitmap_fails;
  // Backs the pointer in bitmap_pixels, which reports the full bitmap size over these four bytes.
  // The fakes draw nothing, so stretch_dib must not read the image.
  unsigned char pixel[4] = {};

  void init_library() override { log->push_back("FPDF_InitLibrary"); }
  void destroy_library() override { log->push_back("FPDF_DestroyLibrary"); }
  printing::win::Handle load_custom_document(printing::win::PdfFile& file) override {
    log->push_back("FPDF_LoadCustomDocument " + std::to_string(file.length()));
    return doc_fails ? nullptr : handle(0xD0);
  }
  // Shows up in the error text as "format error (3)".
  unsigned long get_last_error() override { return 3; }
  // Returns a handle even for form type 0, which is why a document without forms still logs an
  // exit call.
  printing::win::Handle init_form_fill_environment(printing::win::Handle) override {
    log->push_back("FPDFDOC_InitFormFillEnvironment");
    return handle(0xF0);
  }
  int get_form_type(printing::win::Handle) override { return form_type; }
  void exit_form_fill_environment(printing::win::Handle) override {
    log->push_back("FPDFDOC_ExitFormFillEnvironment");
  }
  void close_document(printing::win::Handle) override { log->push_back("FPDF_CloseDocument"); }
  int get_page_count(printing::win::Handle) override { return static_cast<int>(pages.size()); }
  printing::win::Handle load_page(printing::win::Handle, int index) override {
    log->push_back("FPDF_LoadPage " + std::to_string(index));
    // The index is packed into the handle so that page() can find the page again. It isn't checked
    // and must be below the page count.
    return pages[index].loads ? handle(0x1000 + index) : nullptr;
  }
  // Undoes load_page's packing: 0x1001 gives pages[1]. Only handles from load_page are valid here.
  const FakePage& page(printing::win::Handle h) {
    return pages[reinterpret_cast<std::uintptr_t>(h) - 0x1000];
  }
  float page_width(printing::win::Handle p) override { return page(p).width; }
  float page_height(printing::win::Handle p) override { return page(p).height; }
  void close_page(printing::win::Handle) override { log->push_back("FPDF_ClosePage"); }
  // The size last asked for, kept so bitmap_pixels can report it without looking at the handle.
  int bw = 0, bh = 0;
  printing::win::Handle bitmap_create(int w, int h) override {
    log->push_back("FPDFBitmap_CreateEx " + std::to_string(w) + "x" + std::to_string(h));
    bw = w;
    bh = h;
    return bitmap_fails ? nullptr : handle(0xB0);
  }
  // Leaves no trace in the log, so the expected sequences have no line for it.
  void bitmap_fill_white(printing::win::Handle, int, int) override {}
  void render_page(printing::win::Handle, printing::win::Handle, int, int) override {
    log->push_back("FPDF_RenderPageBitmap");
  }
  void draw_forms(printing::win::Handle, printing::win::Handle, printing::win::Handle, int,
                  int) override {
    log->push_back("FPDF_FFLDraw");
  }
  printing::win::BitmapPixels bitmap_pixels(printing::win::Handle) override {
    // Four bytes per pixel without padding: a width of 5100 gives a stride of 20400.
    return {pixel, bw * 4, bw, bh};
  }
  void bitmap_destroy(printing::win::Handle) override { log->push_back("FPDFBitmap_Destroy"); }
};

struct FakeLoader : printing::win::PdfiumLoader {
  explicit FakeLoader(std::shared_ptr<Log> l) : log(std::move(l)) {}
  std::shared_ptr<Log> log;
  // Compared with the generic form of the path, so entries need forward slashes on Windows too.
  std::set<std::string> loadable = {"C:/Program/Tavrel/pdfium.dll"};
  std::vector<FakePage> pages = {{}, {}};
  bool doc_fails = false;
  int form_type = 0;
  bool bitmap_fails = false;
  Result<std::unique_ptr<printing::win::Pdfium>> load(const std::filesystem::path& path) override {
    log->push_back("LoadLibrary " + path.generic_string());
    if (!loadable.count(path.generic_string())) {
      return Fail("LoadLibrary " + path.generic_string() + ": error 126");
    }
    // The fields are copied here. Changing them on the loader later doesn't reach a library that
    // is already loaded.
    return std::unique_ptr<printing::win::Pdfium>(
        std::make_unique<FakePdfium>(log, pages, doc_fails, form_type, bitmap_fails));
  }
};

// The four fakes over one log.
struct FakeWindows {
  // Must stay the first member: members are initialised in order, and the fakes below take this
  // pointer.
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<FakeSpooler> spooler = std::make_shared<FakeSpooler>(log);
  std::shared_ptr<FakeGdi> gdi = std::make_shared<FakeGdi>(log);
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>(log);
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>(log);
  // Hands out shared ownership of the same fakes, so the fields a test sets through FakeWindows
  // are the ones the back end sees.
  printing::win::WindowsPorts ports() const { return {spooler, gdi, system, loader}; }
};

}  // namespace tavrel::test
