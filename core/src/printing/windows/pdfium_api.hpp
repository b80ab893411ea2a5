#pragma once

// Our own declarations of the few PDFium entry points and records the back end uses. The
// library is loaded at run time and bound by these export names; no PDFium header is needed.

namespace tavrel::printing::win::pdfium {

using Document = void*;
using Page = void*;
using Bitmap = void*;
using FormHandle = void*;

// FPDF_FILEACCESS: PDFium reads the document in blocks through `get_block`.
struct FileAccess {
  unsigned long file_length;
  int (*get_block)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* param;
};

// FPDF_FORMFILLINFO, zero-filled with version 2: no callbacks are offered. Larger than the
// record PDFium reads, so every member it may look at is null.
struct FormFillInfo {
  int version;
  void* members[96];
};

inline constexpr int kBitmapBgra = 4;   // FPDFBitmap_BGRA
inline constexpr int kRenderAnnot = 1;  // FPDF_ANNOT
inline constexpr unsigned long kOpaqueWhite = 0xFFFFFFFF;

using InitLibrary = void (*)();
using DestroyLibrary = void (*)();
using LoadCustomDocument = Document (*)(FileAccess*, const char* password);
using GetLastError = unsigned long (*)();
using InitFormFillEnvironment = FormHandle (*)(Document, FormFillInfo*);
using GetFormType = int (*)(Document);
using ExitFormFillEnvironment = void (*)(FormHandle);
using CloseDocument = void (*)(Document);
using GetPageCount = int (*)(Document);
using LoadPage = Page (*)(Document, int index);
using GetPageWidthF = float (*)(Page);
using GetPageHeightF = float (*)(Page);
using ClosePage = void (*)(Page);
using BitmapCreateEx = Bitmap (*)(int width, int height, int format, void* first_scan, int stride);
using BitmapFillRect = int (*)(Bitmap, int left, int top, int width, int height,
                               unsigned long color);
using RenderPageBitmap = void (*)(Bitmap, Page, int start_x, int start_y, int size_x, int size_y,
                                  int rotate, int flags);
using FfldDraw = void (*)(FormHandle, Bitmap, Page, int start_x, int start_y, int size_x,
                          int size_y, int rotate, int flags);
using BitmapGetBuffer = void* (*)(Bitmap);
using BitmapGetInt = int (*)(Bitmap);
using BitmapDestroy = void (*)(Bitmap);

}  // namespace tavrel::printing::win::pdfium
