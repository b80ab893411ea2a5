// PDFium loaded at run time from its DLL and bound by export name.

#include <windows.h>

#include <cstring>
#include <memory>

#include "printing/windows/pdfium_api.hpp"
#include "printing/windows/ports.hpp"
#include "printing/windows/utf16.hpp"
#include "printing/windows/win32_error.hpp"

namespace tavrel::printing::win {

namespace {

namespace api = pdfium;

// GetProcAddress knows no types, so each signature declared in pdfium_api.hpp must match the DLL's
// own.
struct Exports {
  api::InitLibrary init_library;
  api::DestroyLibrary destroy_library;
  api::LoadCustomDocument load_custom_document;
  api::GetLastError get_last_error;
  api::InitFormFillEnvironment init_form_fill_environment;
  api::GetFormType get_form_type;
  api::ExitFormFillEnvironment exit_form_fill_environment;
  api::CloseDocument close_document;
  api::GetPageCount get_page_count;
  api::LoadPage load_page;
  api::GetPageWidthF page_width;
  api::GetPageHeightF page_height;
  api::ClosePage close_page;
  api::BitmapCreateEx bitmap_create;
  api::BitmapFillRect bitmap_fill_rect;
  api::RenderPageBitmap render_page;
  api::FfldDraw ffld_draw;
  api::BitmapGetBuffer bitmap_buffer;
  api::BitmapGetInt bitmap_stride;
  api::BitmapGetInt bitmap_width;
  api::BitmapGetInt bitmap_height;
  api::BitmapDestroy bitmap_destroy;
};

// Looks up one export and stores it in `out`, whose type F sets the signature. On failure `out`
// stays as it was and `missing` takes the name for the error text.
template <class F>
bool bind(HMODULE lib, const char* name, F& out, std::string& missing) {
  FARPROC p = GetProcAddress(lib, name);
  if (p == nullptr) {
    missing = name;
    return false;
  }
  out = reinterpret_cast<F>(reinterpret_cast<void*>(p));
  return true;
}

// The && chain stops at the first export not found, so `missing` names that one and the later
// pointers stay null. A new member of Exports needs its line here too.
bool bind_all(HMODULE lib, Exports& e, std::string& missing) {
  return bind(lib, "FPDF_InitLibrary", e.init_library, missing) &&
         bind(lib, "FPDF_DestroyLibrary", e.destroy_library, missing) &&
         bind(lib, "FPDF_LoadCustomDocument", e.load_custom_document, missing) &&
         bind(lib, "FPDF_GetLastError", e.get_last_error, missing) &&
         bind(lib, "FPDFDOC_InitFormFillEnvironment", e.init_form_fill_environment, missing) &&
         bind(lib, "FPDF_GetFormType", e.get_form_type, missing) &&
         bind(lib, "FPDFDOC_ExitFormFillEnvironment", e.exit_form_fill_environment, missing) &&
         bind(lib, "FPDF_CloseDocument", e.close_document, missing) &&
         bind(lib, "FPDF_GetPageCount", e.get_page_count, missing) &&
         bind(lib, "FPDF_LoadPage", e.load_page, missing) &&
         bind(lib, "FPDF_GetPageWidthF", e.page_width, missing) &&
         bind(lib, "FPDF_GetPageHeightF", e.page_height, missing) &&
         bind(lib, "FPDF_ClosePage", e.close_page, missing) &&
         bind(lib, "FPDFBitmap_CreateEx", e.bitmap_create, missing) &&
         bind(lib, "FPDFBitmap_FillRect", e.bitmap_fill_rect, missing) &&
         bind(lib, "FPDF_RenderPageBitmap", e.render_page, missing) &&
         bind(lib, "FPDF_FFLDraw", e.ffld_draw, missing) &&
         bind(lib, "FPDFBitmap_GetBuffer", e.bitmap_buffer, missing) &&
         bind(lib, "FPDFBitmap_GetStride", e.bitmap_stride, missing) &&
         bind(lib, "FPDFBitmap_GetWidth", e.bitmap_width, missing) &&
         bind(lib, "FPDFBitmap_GetHeight", e.bitmap_height, missing) &&
         bind(lib, "FPDFBitmap_Destroy", e.bitmap_destroy, missing);
}

// The callback PDFium calls for each block; `param` is the PdfFile set in load_custom_document.
// PDFium takes 0 as failure, which is what read_at gives when a seek or read fails.
int get_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
  return static_cast<int>(static_cast<PdfFile*>(param)->read_at(position, buffer, size));
}

// Owns the module handle and the records PDFium points at. Construction only takes over pointers
// that are already bound, so init_library must be called before the document calls.
class Win32Pdfium : public Pdfium {
 public:
  Win32Pdfium(HMODULE lib, const Exports& e) : lib_(lib), e_(e) {}
  // Unloading makes every pointer in e_ invalid, so documents must be closed and destroy_library
  // called before this runs.
  ~Win32Pdfium() override { FreeLibrary(lib_); }
  // A copy would free the module twice.
  Win32Pdfium(const Win32Pdfium&) = delete;
  Win32Pdfium& operator=(const Win32Pdfium&) = delete;

  void init_library() override { e_.init_library(); }
  void destroy_library() override { e_.destroy_library(); }
  Handle load_custom_document(PdfFile& file) override {
    // PDFium keeps both records for the document's life.
    access_ = {file.length(), &get_block, &file};
    // The null password means that a document which needs one to open does not load. access_ is a
    // single record, so one object serves one open document at a time.
    return e_.load_custom_document(&access_, nullptr);
  }
  unsigned long get_last_error() override { return e_.get_last_error(); }
  Handle init_form_fill_environment(Handle document) override {
    std::memset(&form_info_, 0, sizeof form_info_);
    form_info_.version = 2;
    return e_.init_form_fill_environment(document, &form_info_);
  }
  int get_form_type(Handle document) override { return e_.get_form_type(document); }
  void exit_form_fill_environment(Handle form) override { e_.exit_form_fill_environment(form); }
  void close_document(Handle document) override { e_.close_document(document); }
  int get_page_count(Handle document) override { return e_.get_page_count(document); }
  Handle load_page(Handle document, int index) override { return e_.load_page(document, index); }
  float page_width(Handle page) override { return e_.page_width(page); }
  float page_height(Handle page) override { return e_.page_height(page); }
  void close_page(Handle page) override { e_.close_page(page); }
  // The null buffer and stride 0 make PDFium allocate the pixels and choose the row length, which
  // bitmap_pixels reads back.
  Handle bitmap_create(int width, int height) override {
    return e_.bitmap_create(width, height, api::kBitmapBgra, nullptr, 0);
  }
  // Must run before render_page, which draws over what the bitmap holds; parts the page leaves
  // unpainted then come out white.
  void bitmap_fill_white(Handle bitmap, int width, int height) override {
    e_.bitmap_fill_rect(bitmap, 0, 0, width, height, api::kOpaqueWhite);
  }
  void render_page(Handle bitmap, Handle page, int width, int height) override {
    e_.render_page(bitmap, page, 0, 0, width, height, 0, api::kRenderAnnot);
  }
  // Draws the form fields over the rendered page, so it comes after render_page and needs the same
  // width and height for the fields to land in place.
  void draw_forms(Handle form, Handle bitmap, Handle page, int width, int height) override {
    e_.ffld_draw(form, bitmap, page, 0, 0, width, height, 0, api::kRenderAnnot);
  }
  // The buffer belongs to the bitmap and is gone after bitmap_destroy.
  BitmapPixels bitmap_pixels(Handle bitmap) override {
    return {e_.bitmap_buffer(bitmap), e_.bitmap_stride(bitmap), e_.bitmap_width(bitmap),
            e_.bitmap_height(bitmap)};
  }
  void bitmap_destroy(Handle bitmap) override { e_.bitmap_destroy(bitmap); }

 private:
  HMODULE lib_;
  Exports e_;
  api::FileAccess access_{};
  api::FormFillInfo form_info_{};
};

class Win32PdfiumLoader : public PdfiumLoader {
 public:
  Result<std::unique_ptr<Pdfium>> load(const std::filesystem::path& path) override {
    // Used for messages only: a path that is not valid UTF-16 shows as pdfium.dll, while the load
    // below uses the path itself.
    std::string shown =
        utf16_to_utf8(reinterpret_cast<const char16_t*>(path.c_str())).value_or("pdfium.dll");
    DWORD flags = 0;
    if (path.is_absolute()) {
      // The DLL's own dependencies come from its folder.
      flags = LOAD_WITH_ALTERED_SEARCH_PATH;
    } else {
      // A bare name goes through the system's search order, minus the current folder, where
      // anyone who can write a file could plant a library.
      SetDllDirectoryW(L"");
    }
    DWORD previous = 0;
    // Keeps Windows from showing a critical-error dialog on this thread during the load; the
    // caller gets an error instead.
    bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous) != 0;
    HMODULE lib = LoadLibraryExW(path.c_str(), nullptr, flags);
    // Taken at once, as the SetThreadErrorMode call below may overwrite the thread's last error.
    DWORD error = GetLastError();
    if (mode_set && previous != SEM_FAILCRITICALERRORS) SetThreadErrorMode(previous, nullptr);
    if (lib == nullptr) return Fail(windows_error(error).context("LoadLibrary " + shown));

    Exports exports{};
    std::string missing;
    if (!bind_all(lib, exports, missing)) {
      // No Win32Pdfium owns the module yet, so it is released here; after a successful bind the
      // object's destructor does that.
      FreeLibrary(lib);
      return Fail(Error(shown + " has no export " + missing));
    }
    return std::unique_ptr<Pdfium>(std::make_unique<Win32Pdfium>(lib, exports));
  }
};

}  // namespace

std::shared_ptr<PdfiumLoader> make_win32_pdfium_loader() {
  return std::make_shared<Win32PdfiumLoader>();
}

}  // namespace tavrel::printing::win
