// A stand-in for the PDF renderer's DLL, for the Windows tests: it exports the entry points
// the back end binds, under their names, and "renders" documents of a tiny text format of our
// own, read only through the caller's block-read record:
//
//   %PDF-1.4
//   %tavrel-test-document
//   page 144 216 ff0000      a page of 144 x 216 points filled with the colour RRGGBB
//   page broken              a page the library cannot load
//   form                     the document has form fields (form type 1)
//   nobitmap                 every page bitmap fails to be created
//   password                 the document is refused with the password error
//
// Anything else is refused with the format error. Every call is written to a log that the
// tests read through the extra exports below; the log lives as long as the DLL stays loaded,
// so a test that holds the DLL itself sees what each print did.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#define EXPORT extern "C" __declspec(dllexport)

namespace {

struct FileAccess {
  unsigned long file_length;
  int (*get_block)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* param;
};

struct FormFillInfo {
  int version;
};

struct Page {
  bool loadable = true;
  float width = 0;
  float height = 0;
  std::uint32_t rgb = 0;
};

struct Document {
  std::vector<Page> pages;
  bool form = false;
  bool no_bitmap = false;
};

struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // BGRA rows from the top, no padding
};

struct FormEnv {
  Document* doc = nullptr;
};

constexpr unsigned long kErrSuccess = 0;
constexpr unsigned long kErrFormat = 3;
constexpr unsigned long kErrPassword = 4;

// Test documents are tiny; anything larger is not one of ours.
constexpr unsigned long kMaxDocument = 1 << 20;
// Read in small blocks, so that the caller's positioned reads are exercised.
constexpr unsigned long kBlock = 7;
// A page image larger than this (about 600 MiB) is refused as PDFium would.
constexpr std::uint64_t kMaxBitmapBytes = 600ull << 20;

std::mutex g_mutex;
std::string g_log;
unsigned long g_last_error = kErrSuccess;
int g_live = 0;                  // documents, pages, bitmaps and form environments not yet released
int g_init = 0;                  // FPDF_InitLibrary calls not yet matched by FPDF_DestroyLibrary
Document* g_page_doc = nullptr;  // the document whose page was loaded last

void note(const std::string& line) {
  std::lock_guard lock(g_mutex);
  g_log += line;
  g_log += '\n';
}

bool read_all(FileAccess* access, std::string& out) {
  if (access == nullptr || access->get_block == nullptr) return false;
  if (access->file_length > kMaxDocument) return false;
  out.assign(access->file_length, '\0');
  for (unsigned long at = 0; at < access->file_length;) {
    unsigned long n = std::min(kBlock, access->file_length - at);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
    if (access->get_block(access->param, at, dst, n) == 0) return false;
    at += n;
  }
  return true;
}

// Parses our document text; false (with the PDFium error code) when it is not one.
bool parse(const std::string& text, Document& doc, unsigned long& error) {
  std::istringstream in(text);
  std::string line;
  error = kErrFormat;
  if (!std::getline(in, line) || line.rfind("%PDF-", 0) != 0) return false;
  if (!std::getline(in, line) || line.rfind("%tavrel-test-document", 0) != 0) return false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    if (word == "page") {
      Page p;
      std::string first;
      words >> first;
      if (first == "broken") {
        p.loadable = false;
      } else {
        char* end = nullptr;
        p.width = std::strtof(first.c_str(), &end);
        std::string colour;
        if (!(words >> p.height >> colour) || p.width <= 0 || p.height <= 0) return false;
        p.rgb = static_cast<std::uint32_t>(std::strtoul(colour.c_str(), nullptr, 16));
      }
      doc.pages.push_back(p);
    } else if (word == "form") {
      doc.form = true;
    } else if (word == "nobitmap") {
      doc.no_bitmap = true;
    } else if (word == "password") {
      error = kErrPassword;
      return false;
    } else {
      return false;
    }
  }
  return true;
}

struct LoadedPage {
  Document* doc;
  Page page;
};

}  // namespace

EXPORT void FPDF_InitLibrary() {
  note("init");
  std::lock_guard lock(g_mutex);
  ++g_init;
}

EXPORT void FPDF_DestroyLibrary() {
  note("destroy");
  std::lock_guard lock(g_mutex);
  --g_init;
}

EXPORT void* FPDF_LoadCustomDocument(FileAccess* access, const char* password) {
  std::string text;
  auto* doc = new Document;
  unsigned long error = kErrFormat;
  if (password != nullptr || !read_all(access, text) || !parse(text, *doc, error)) {
    delete doc;
    g_last_error = error;
    note("load refused");
    return nullptr;
  }
  g_last_error = kErrSuccess;
  note("load " + std::to_string(doc->pages.size()) + " pages");
  std::lock_guard lock(g_mutex);
  ++g_live;
  return doc;
}

EXPORT unsigned long FPDF_GetLastError() {
  return g_last_error;
}

EXPORT void FPDF_CloseDocument(void* document) {
  if (document == nullptr) return;
  {
    std::lock_guard lock(g_mutex);
    if (g_page_doc == document) g_page_doc = nullptr;
    --g_live;
  }
  delete static_cast<Document*>(document);
  note("close document");
}

EXPORT void* FPDFDOC_InitFormFillEnvironment(void* document, FormFillInfo* info) {
  // The record must come zero-filled with version 2.
  if (document == nullptr || info == nullptr || info->version != 2) {
    note("form refused");
    return nullptr;
  }
  note("form init");
  std::lock_guard lock(g_mutex);
  ++g_live;
  return new FormEnv{static_cast<Document*>(document)};
}

EXPORT int FPDF_GetFormType(void* document) {
  return document != nullptr && static_cast<Document*>(document)->form ? 1 : 0;
}

EXPORT void FPDFDOC_ExitFormFillEnvironment(void* form) {
  if (form == nullptr) return;
  delete static_cast<FormEnv*>(form);
  note("form exit");
  std::lock_guard lock(g_mutex);
  --g_live;
}

EXPORT int FPDF_GetPageCount(void* document) {
  if (document == nullptr) return 0;
  return static_cast<int>(static_cast<Document*>(document)->pages.size());
}

EXPORT void* FPDF_LoadPage(void* document, int index) {
  auto* doc = static_cast<Document*>(document);
  if (doc == nullptr || index < 0 || index >= static_cast<int>(doc->pages.size()) ||
      !doc->pages[index].loadable) {
    note("page " + std::to_string(index) + " not loaded");
    return nullptr;
  }
  std::lock_guard lock(g_mutex);
  ++g_live;
  g_page_doc = doc;
  return new LoadedPage{doc, doc->pages[index]};
}

EXPORT float FPDF_GetPageWidthF(void* page) {
  return page != nullptr ? static_cast<LoadedPage*>(page)->page.width : 0;
}

EXPORT float FPDF_GetPageHeightF(void* page) {
  return page != nullptr ? static_cast<LoadedPage*>(page)->page.height : 0;
}

EXPORT void FPDF_ClosePage(void* page) {
  if (page == nullptr) return;
  delete static_cast<LoadedPage*>(page);
  std::lock_guard lock(g_mutex);
  --g_live;
}

// The format must be BGRA (4) with the library's own buffer. A document marked "nobitmap"
// (the one whose page was loaded last) makes creation fail.
EXPORT void* FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  bool refuse = false;
  {
    std::lock_guard lock(g_mutex);
    refuse = g_page_doc != nullptr && g_page_doc->no_bitmap;
  }
  if (refuse || width <= 0 || height <= 0 || format != 4 || first_scan != nullptr || stride != 0) {
    note("bitmap refused");
    return nullptr;
  }
  std::uint64_t bytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
  if (bytes > kMaxBitmapBytes) {
    note("bitmap too large");
    return nullptr;
  }
  auto* b = new Bitmap{width, height, std::vector<std::uint8_t>(bytes, 0)};
  std::lock_guard lock(g_mutex);
  ++g_live;
  return b;
}

EXPORT int FPDFBitmap_FillRect(void* bitmap, int left, int top, int width, int height,
                               unsigned long color) {
  auto* b = static_cast<Bitmap*>(bitmap);
  if (b == nullptr) return 0;
  for (int y = std::max(top, 0); y < std::min(top + height, b->height); ++y) {
    for (int x = std::max(left, 0); x < std::min(left + width, b->width); ++x) {
      std::uint8_t* px = &b->pixels[(static_cast<std::size_t>(y) * b->width + x) * 4];
      px[0] = color & 0xFF;          // blue
      px[1] = (color >> 8) & 0xFF;   // green
      px[2] = (color >> 16) & 0xFF;  // red
      px[3] = (color >> 24) & 0xFF;  // alpha
    }
  }
  return 1;
}

EXPORT void FPDF_RenderPageBitmap(void* bitmap, void* page, int start_x, int start_y, int size_x,
                                  int size_y, int rotate, int flags) {
  auto* b = static_cast<Bitmap*>(bitmap);
  auto* p = static_cast<LoadedPage*>(page);
  if (b == nullptr || p == nullptr) return;
  std::ostringstream line;
  char colour[8];
  std::snprintf(colour, sizeof colour, "%06x", static_cast<unsigned>(p->page.rgb & 0xFFFFFF));
  line << "render " << colour << " " << b->width << "x" << b->height << " at " << start_x << ","
       << start_y << " size " << size_x << "x" << size_y << " rotate " << rotate << " flags "
       << flags;
  note(line.str());
  // The page is its colour, inset by a white margin of a tenth of its size on every side.
  int mx = size_x / 10, my = size_y / 10;
  FPDFBitmap_FillRect(b, start_x + mx, start_y + my, size_x - 2 * mx, size_y - 2 * my,
                      0xFF000000ul | p->page.rgb);
}

EXPORT void FPDF_FFLDraw(void* form, void* bitmap, void* page, int, int, int size_x, int size_y,
                         int, int flags) {
  if (form == nullptr || bitmap == nullptr || page == nullptr) return;
  note("forms drawn " + std::to_string(size_x) + "x" + std::to_string(size_y) + " flags " +
       std::to_string(flags));
}

EXPORT void* FPDFBitmap_GetBuffer(void* bitmap) {
  return bitmap != nullptr ? static_cast<Bitmap*>(bitmap)->pixels.data() : nullptr;
}
EXPORT int FPDFBitmap_GetStride(void* bitmap) {
  return bitmap != nullptr ? static_cast<Bitmap*>(bitmap)->width * 4 : 0;
}
EXPORT int FPDFBitmap_GetWidth(void* bitmap) {
  return bitmap != nullptr ? static_cast<Bitmap*>(bitmap)->width : 0;
}
EXPORT int FPDFBitmap_GetHeight(void* bitmap) {
  return bitmap != nullptr ? static_cast<Bitmap*>(bitmap)->height : 0;
}

EXPORT void FPDFBitmap_Destroy(void* bitmap) {
  if (bitmap == nullptr) return;
  delete static_cast<Bitmap*>(bitmap);
  std::lock_guard lock(g_mutex);
  --g_live;
}

// ---- for the tests ----

// The calls since the last reset, one per line; the text stays valid until the next call.
EXPORT const char* TavrelFakePdfium_Log() {
  static std::string copy;
  std::lock_guard lock(g_mutex);
  copy = g_log;
  return copy.c_str();
}

// Objects handed out and not released, and initialisations not torn down.
EXPORT int TavrelFakePdfium_Live() {
  std::lock_guard lock(g_mutex);
  return g_live + g_init;
}

EXPORT void TavrelFakePdfium_Reset() {
  std::lock_guard lock(g_mutex);
  g_log.clear();
}
