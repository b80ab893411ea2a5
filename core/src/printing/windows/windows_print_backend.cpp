/*
 * Prints PDFs by rasterising each page with PDFium and drawing the bitmaps on a printer device
 * context, and asks the spooler for printers, job status and cancellation. A print runs down a
 * chain: print, print_with_library, print_document, spool, print_page. Each level acquires its own
 * resources and releases them once the level below has returned, on failure as well as on success.
 * The job number that spool returns as text is the id that job_status and cancel_job later parse.
 */
#include "printing/windows/windows_print_backend.hpp"

#include <mutex>
#include <utility>

#include "printing/windows/page_setup.hpp"
#include "printing/windows/printer_rules.hpp"
#include "printing/windows/utf16.hpp"

namespace tavrel::printing::win {

namespace {

// PDFium is not safe for concurrent use: one print at a time in the whole process, from its
// initialisation to its teardown.
std::mutex& pdfium_lock() {
  // A function-local static is created once, on first use, even when several threads arrive
  // together, and is shared by all instances of the back end.
  static std::mutex m;
  return m;
}

std::optional<std::string> readable(const std::optional<std::u16string>& text) {
  if (!text) return std::nullopt;
  return win::utf16_to_utf8(*text);
}

}  // namespace

// Handles of one open PDF. print_with_library owns both and must leave the form environment before
// it closes the document.
struct WindowsPrintBackend::Document {
  win::Handle document = nullptr;
  win::Handle form = nullptr;  // null: printed without form fields
};

// The printer as one print sees it. print_page rewrites `devmode` when a page needs another
// orientation, so the change carries over to the pages after it.
struct WindowsPrintBackend::Printer {
  win::Handle handle = nullptr;
  std::string name;
  win::DevModeBuffer devmode;
  std::uint32_t passes = 1;
};

WindowsPrintBackend::WindowsPrintBackend(std::optional<std::filesystem::path> pdfium_dir,
                                         win::WindowsPorts ports)
    : pdfium_dir_(std::move(pdfium_dir)), ports_(std::move(ports)) {}

// ---- printers ----

Result<std::vector<PrinterInfo>> WindowsPrintBackend::list_printers() {
  win::SpoolerPort& spooler = *ports_.spooler;
  std::uint32_t needed = spooler.enum_printers_needed();
  // A needed size of zero gives an empty list, not an error.
  if (needed == 0) return std::vector<PrinterInfo>{};
  auto entries = spooler.enum_printers(needed);
  if (!entries) return Fail(Error("EnumPrinters", entries.error()));

  // Failing to get the default printer does not fail the listing; `default_name` then stays empty.
  std::optional<std::string> default_name;
  if (std::uint32_t size = spooler.default_printer_size(); size != 0) {
    if (auto name = spooler.default_printer(size)) default_name = win::utf16_to_utf8(*name);
  }

  std::vector<PrinterInfo> printers;
  for (const win::PrinterEntry& e : *entries) {
    auto name = readable(e.name);
    // The name is the key for the capability queries below and for opening the printer later, so
    // an entry without one is skipped.
    if (!name) continue;
    PrinterInfo p;
    p.system_name = *name;
    p.driver_name = readable(e.driver);
    std::string port = readable(e.port).value_or("");

    p.capabilities.color =
        win::capability_flag(spooler.device_capabilities(*name, port, win::kDcColorDevice));
    p.capabilities.duplex =
        win::capability_flag(spooler.device_capabilities(*name, port, win::kDcDuplex));
    p.capabilities.max_copies =
        win::copies_limit(spooler.device_capabilities(*name, port, win::kDcCopies));

    p.alerts = win::alerts_from_status(e.status, e.attributes);
    p.state = win::state_from_status(e.status, e.attributes);
    auto mm = make_and_model(p.driver_name);
    p.make = std::move(mm.make);
    p.model = std::move(mm.model);
    p.is_default = is_default_printer(default_name, p.system_name);
    printers.push_back(std::move(p));
  }
  return printers;
}

// ---- printing ----

Result<std::string> WindowsPrintBackend::print(const PrintSettings& settings) {
  // A configured folder wins over the folder of the running program.
  std::optional<std::filesystem::path> dir = pdfium_dir_;
  if (!dir) dir = ports_.system->executable_dir();
  if (!dir) return Fail("no PDFium location");

  auto library = ports_.pdfium->load(*dir / "pdfium.dll");
  // The second attempt passes the bare file name instead of a path. If it fails too, its error is
  // the one reported.
  if (!library) library = ports_.pdfium->load("pdfium.dll");
  if (!library) return Fail("PDFium not available: " + library.error().chain());
  win::Pdfium& pdfium = **library;

  // Declared outside the block so that it outlives the lock; the value set here is replaced
  // inside.
  Result<std::string> result = Fail("not printed");
  {
    std::lock_guard lock(pdfium_lock());
    pdfium.init_library();
    result = print_with_library(pdfium, settings);
    pdfium.destroy_library();
  }
  library->reset();  // frees the library
  return result;
}

// Opens the PDF and its form environment, then tears both down in reverse order whatever
// print_document returned.
Result<std::string> WindowsPrintBackend::print_with_library(win::Pdfium& pdfium,
                                                            const PrintSettings& settings) {
  auto file = ports_.system->open_file(settings.file);
  if (!file) return Fail("PDF açılamadı: " + file.error().chain());

  Document doc;
  // A custom document is read through callbacks while it is in use, so `file` has to stay open
  // until close_document.
  doc.document = pdfium.load_custom_document(**file);
  if (doc.document == nullptr) {
    return Fail("PDF açılamadı: " + win::pdfium_error_text(pdfium.get_last_error()));
  }
  // Form fields are optional: without an environment the print goes on. Form type 0 is PDFium's
  // value for a document that has no form, so the environment is left at once and print_page skips
  // draw_forms.
  doc.form = pdfium.init_form_fill_environment(doc.document);
  if (doc.form != nullptr && pdfium.get_form_type(doc.document) == 0) {
    pdfium.exit_form_fill_environment(doc.form);
    doc.form = nullptr;
  }

  auto result = print_document(pdfium, doc, settings);

  if (doc.form != nullptr) pdfium.exit_form_fill_environment(doc.form);
  pdfium.close_document(doc.document);
  return result;  // the file closes here, after the document
}

// Opens the printer, prepares its DEVMODE and spools the document. The work sits in a lambda so
// that each early return inside it still reaches the cleanup below.
Result<std::string> WindowsPrintBackend::print_document(win::Pdfium& pdfium, Document& doc,
                                                        const PrintSettings& settings) {
  win::SpoolerPort& spooler = *ports_.spooler;
  auto handle = spooler.open_printer(settings.printer);
  if (!handle) return Fail(Error("OpenPrinter", handle.error()));

  Printer printer{*handle, settings.printer, {}, 1};
  auto result = [&]() -> Result<std::string> {
    // The size comes from the driver because a DEVMODE can carry private driver data behind its
    // public members.
    std::int32_t size = spooler.devmode_size(printer.handle, printer.name);
    // A buffer too small for the public members would be written past its end.
    if (size <= 0 || static_cast<std::size_t>(size) < win::devmode_offset::kMinimumSize) {
      return Fail("DocumentProperties failed");
    }
    printer.devmode.assign(static_cast<std::size_t>(size), 0);
    if (spooler.devmode_get(printer.handle, printer.name, printer.devmode) < 0) {
      return Fail("DocumentProperties failed");
    }
    // The settings are laid over the values the driver supplied, and the merge then lets the
    // driver adjust them.
    win::write_devmode(printer.devmode,
                       win::apply_settings(win::read_devmode(printer.devmode), settings));
    spooler.devmode_merge(printer.handle, printer.name, printer.devmode);

    // Read back after the merge, because the copy count that the driver left in the buffer decides
    // who makes the copies.
    win::DevModeFields merged = win::read_devmode(printer.devmode);
    win::CopyPlan plan = win::plan_copies(settings.copies, merged.copies);
    if (plan.device_copies) {
      merged.copies = *plan.device_copies;
      win::write_devmode(printer.devmode, merged);
    }
    // Passes repeat the whole document in spool.
    printer.passes = plan.passes;
    return spool(pdfium, doc, printer, settings);
  }();

  printer.devmode = {};
  close_printer(printer.handle);
  return result;
}

// Sends all passes as one GDI document, so repeated copies still form a single spooler job with a
// single id.
Result<std::string> WindowsPrintBackend::spool(win::Pdfium& pdfium, Document& doc, Printer& printer,
                                               const PrintSettings& settings) {
  win::GdiPort& gdi = *ports_.gdi;
  win::Handle dc = gdi.create_dc(printer.name, printer.devmode);
  if (dc == nullptr) return Fail("CreateDC failed");

  // The return value is both the success check and the job id. From here on a failure must abort
  // the document, not just delete the DC.
  int job = gdi.start_doc(dc, settings.document_name);
  if (job <= 0) {
    gdi.delete_dc(dc);
    return Fail("StartDoc failed");
  }

  // Aborting comes before deleting because it needs the live DC. print_page has already released
  // its page and bitmap by the time this runs.
  auto abandon = [&](Error e) -> Result<std::string> {
    gdi.abort_doc(dc);
    gdi.delete_dc(dc);
    return Fail(std::move(e));
  };

  // With 2 passes over 3 pages the order is 1, 2, 3, 1, 2, 3, so the copies come out as complete
  // sets.
  for (std::uint32_t pass = 0; pass < printer.passes; ++pass) {
    for (int index = 0; index < pdfium.get_page_count(doc.document); ++index) {
      win::Handle page = pdfium.load_page(doc.document, index);
      // Going on without the page would report a shortened print as done.
      if (page == nullptr) {
        return abandon(Error("render: page " + std::to_string(index + 1) + " cannot be loaded"));
      }
      if (auto s = print_page(pdfium, doc, printer, dc, page); !s) return abandon(s.error());
    }
  }

  if (gdi.end_doc(dc) <= 0) return abandon(Error("EndDoc failed"));
  gdi.delete_dc(dc);
  return std::to_string(job);
}

// Takes over `page` and closes it on success and on failure alike, so the caller must not use the
// handle afterwards.
Status WindowsPrintBackend::print_page(win::Pdfium& pdfium, Document& doc, Printer& printer,
                                       win::Handle dc, win::Handle page) {
  win::GdiPort& gdi = *ports_.gdi;
  win::Handle bitmap = nullptr;
  // `bitmap` is null until it is created, which lets the same exit serve the failures before and
  // after that point.
  auto fail = [&](Error e) -> Status {
    if (bitmap != nullptr) pdfium.bitmap_destroy(bitmap);
    pdfium.close_page(page);
    return Fail(std::move(e));
  };

  float w = pdfium.page_width(page);
  float h = pdfium.page_height(page);
  win::DevModeFields dm = win::read_devmode(printer.devmode);
  // This must happen before start_page, since GDI does not allow a DC reset between the start and
  // the end of a page. The new orientation is stored in `printer.devmode`, against which the next
  // page is compared.
  if (auto turn = win::orientation_change(dm.orientation, w, h)) {
    dm.orientation = *turn;
    // The field bit marks the orientation member as set; a driver may disregard a member whose bit
    // is missing.
    dm.fields |= win::kDmOrientation;
    win::write_devmode(printer.devmode, dm);
    gdi.reset_dc(dc, printer.devmode);
  }

  if (gdi.start_page(dc) <= 0) return fail(Error("StartPage failed"));
  // Read after a possible reset, because resolution and offsets can change with the orientation.
  int dpi_x = gdi.device_caps(dc, win::kLogPixelsX);
  int dpi_y = gdi.device_caps(dc, win::kLogPixelsY);
  int off_x = gdi.device_caps(dc, win::kPhysicalOffsetX);
  int off_y = gdi.device_caps(dc, win::kPhysicalOffsetY);
  win::PageGeometry g = win::page_geometry(w, h, dpi_x, dpi_y);

  bitmap = pdfium.bitmap_create(g.bitmap_width, g.bitmap_height);
  if (bitmap == nullptr) {
    return fail(Error("render: no bitmap of " + std::to_string(g.bitmap_width) + " x " +
                      std::to_string(g.bitmap_height) + " pixels"));
  }
  // Rendering paints only the page's content, so the background has to be laid down first.
  pdfium.bitmap_fill_white(bitmap, g.bitmap_width, g.bitmap_height);
  pdfium.render_page(bitmap, page, g.bitmap_width, g.bitmap_height);
  // Drawn after the page so that the field contents lie on top of it.
  if (doc.form != nullptr) {
    pdfium.draw_forms(doc.form, bitmap, page, g.bitmap_width, g.bitmap_height);
  }
  win::BitmapPixels px = pdfium.bitmap_pixels(bitmap);
  // GDI reads width x 4 bytes per row; any other row length would be read past the buffer.
  if (px.buffer == nullptr || px.width <= 0 || px.height <= 0 || px.stride != px.width * 4) {
    return fail(Error("render: unusable page bitmap"));
  }
  // The DC's origin is the corner of the printable area, not of the sheet. Negative offsets align
  // the image with the sheet: with offsets 100 and 80 it starts at (-100, -80).
  gdi.stretch_dib(dc,
                  {-off_x, -off_y, g.dest_width, g.dest_height, px.width, px.height, px.buffer});
  if (gdi.end_page(dc) <= 0) return fail(Error("EndPage failed"));

  pdfium.bitmap_destroy(bitmap);
  pdfium.close_page(page);
  return {};
}

// ---- spooler jobs ----

Result<OsJobStatus> WindowsPrintBackend::job_status(const std::string& printer,
                                                    const std::string& job_id) {
  auto id = parse_job_id(job_id);
  if (!id) return Fail(id.error());
  win::SpoolerPort& spooler = *ports_.spooler;
  auto handle = spooler.open_printer(printer);
  if (!handle) return Fail(Error("OpenPrinter", handle.error()));

  std::uint32_t needed = spooler.get_job_needed(*handle, *id);
  // The last status seen for this id helps to judge how the job ended once the spooler no longer
  // has it.
  std::optional<std::uint32_t> remembered = job_status_cache_.find(job_id);
  OsJobStatus status;
  if (needed == 0) {
    status = win::status_of_vanished_job(remembered);
    // The job is gone, so its entry is removed and the cache does not keep collecting old ids.
    job_status_cache_.erase(job_id);
  } else if (auto job = spooler.get_job(*handle, *id, needed)) {
    job_status_cache_.store(job_id, job->status);
    status = win::status_of_queued_job(*job);
  } else {
    // The size query found the job but the fetch did not deliver it. The outcome is judged as for
    // a vanished job, but the cache entry stays.
    status = win::status_of_vanished_job(remembered);
  }
  close_printer(*handle);
  return status;
}

Status WindowsPrintBackend::cancel_job(const std::string& printer, const std::string& job_id) {
  auto id = parse_job_id(job_id);
  if (!id) return Fail(id.error());
  auto handle = ports_.spooler->open_printer(printer);
  if (!handle) return Fail(Error("OpenPrinter", handle.error()));
  bool deleted = ports_.spooler->delete_job(*handle, *id);
  // Closed before the outcome is checked, so both results release the handle.
  close_printer(*handle);
  if (!deleted) return Fail("SetJob(delete) failed");
  return {};
}

void WindowsPrintBackend::close_printer(win::Handle printer) {
  (void)ports_.spooler->close_printer(printer);  // nobody acts on a failed close
}

}  // namespace tavrel::printing::win
