// The spooler, GDI and file ports over the Windows API, and the back end built on them.

#include <windows.h>
#include <winspool.h>

#include <cstddef>

#include "printing/windows/ports.hpp"
#include "printing/windows/utf16.hpp"
#include "printing/windows/win32_error.hpp"
#include "printing/windows/windows_print_backend.hpp"

namespace tavrel::printing::win {

// Defined in win32_pdfium.cpp. It is declared outside the unnamed namespace, as inside it this
// would name a different, undefined function.
std::shared_ptr<PdfiumLoader> make_win32_pdfium_loader();

namespace {

// The casts between wchar_t and char16_t pointers below rely on equal sizes.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
// A DevModeBuffer is handed to Windows as a DEVMODEW, so the offsets in devmode_offset must equal
// the SDK's; a difference stops the build.
static_assert(offsetof(DEVMODEW, dmFields) == devmode_offset::kFields);
static_assert(offsetof(DEVMODEW, dmOrientation) == devmode_offset::kOrientation);
static_assert(offsetof(DEVMODEW, dmPaperSize) == devmode_offset::kPaperSize);
static_assert(offsetof(DEVMODEW, dmPaperLength) == devmode_offset::kPaperLength);
static_assert(offsetof(DEVMODEW, dmPaperWidth) == devmode_offset::kPaperWidth);
static_assert(offsetof(DEVMODEW, dmCopies) == devmode_offset::kCopies);
static_assert(offsetof(DEVMODEW, dmColor) == devmode_offset::kColor);
static_assert(offsetof(DEVMODEW, dmDuplex) == devmode_offset::kDuplex);
static_assert(offsetof(DEVMODEW, dmCollate) == devmode_offset::kCollate);
// Holds for 64-bit builds: 4 bytes and 4 of padding, three pointers of 8, then 4 and 4 of padding.
static_assert(sizeof(DOCINFOW) == 40);

std::wstring wide(const std::string& utf8) {
  std::u16string w = utf8_to_utf16(utf8);
  return std::wstring(w.begin(), w.end());
}

// Copies the text, because the pointer leads into a buffer that enum_printers frees on return.
std::optional<std::u16string> spooler_text(const wchar_t* p) {
  if (p == nullptr) return std::nullopt;
  return std::u16string(reinterpret_cast<const char16_t*>(p));
}

// A view, not a copy. The buffer must be as large as devmode_size reported, since drivers append
// private data after the DEVMODEW.
DEVMODEW* as_devmode(DevModeBuffer& b) {
  return reinterpret_cast<DEVMODEW*>(b.data());
}
const DEVMODEW* as_devmode(const DevModeBuffer& b) {
  return reinterpret_cast<const DEVMODEW*>(b.data());
}

constexpr DWORD kEnumFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;

class Win32Spooler : public SpoolerPort {
 public:
  // With no buffer the call is expected to fail; what matters is the byte count it leaves in
  // `needed`.
  std::uint32_t enum_printers_needed() override {
    DWORD needed = 0, returned = 0;
    EnumPrintersW(kEnumFlags, nullptr, 2, nullptr, 0, &needed, &returned);
    return needed;
  }

  Result<std::vector<PrinterEntry>> enum_printers(std::uint32_t size) override {
    std::vector<BYTE> buffer(size, 0);
    DWORD needed = 0, returned = 0;
    if (!EnumPrintersW(kEnumFlags, nullptr, 2, buffer.data(), size, &needed, &returned)) {
      return Fail(windows_error(GetLastError()));
    }
    auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    std::vector<PrinterEntry> entries;
    // The records come first and their texts lie further on in the same buffer, so the loop goes
    // by `returned`, not by the size.
    for (DWORD i = 0; i < returned; ++i) {
      entries.push_back({spooler_text(info[i].pPrinterName), spooler_text(info[i].pDriverName),
                         spooler_text(info[i].pPortName), info[i].Status, info[i].Attributes});
    }
    return entries;
  }

  std::uint32_t default_printer_size() override {
    DWORD size = 0;
    GetDefaultPrinterW(nullptr, &size);
    return size;
  }

  // `size` counts the NUL: for the name Lab it is 4, n comes back as 4 and the text is cut to 3.
  std::optional<std::u16string> default_printer(std::uint32_t size) override {
    std::u16string name(size, u'\0');
    DWORD n = size;
    if (!GetDefaultPrinterW(reinterpret_cast<LPWSTR>(name.data()), &n)) return std::nullopt;
    if (n == 0 || n > size) return std::nullopt;
    name.resize(n - 1);
    return name;
  }

  std::int32_t device_capabilities(const std::string& printer, const std::string& port,
                                   std::uint16_t capability) override {
    std::wstring p = wide(printer), o = wide(port);
    // The null output buffer makes the answer the return value itself, and the null DEVMODE asks
    // about the driver's current defaults.
    return DeviceCapabilitiesW(p.c_str(), o.c_str(), capability, nullptr, nullptr);
  }

  // The handle belongs to the caller, who must pass it to close_printer.
  Result<Handle> open_printer(const std::string& name) override {
    std::wstring w = wide(name);
    HANDLE h = nullptr;
    if (!OpenPrinterW(w.data(), &h, nullptr)) return Fail(windows_error(GetLastError()));
    return Handle{h};
  }

  bool close_printer(Handle printer) override { return ClosePrinter(printer) != 0; }

  std::uint32_t get_job_needed(Handle printer, std::uint32_t job_id) override {
    DWORD needed = 0;
    GetJobW(printer, job_id, 1, nullptr, 0, &needed);
    return needed;
  }

  std::optional<JobInfo> get_job(Handle printer, std::uint32_t job_id,
                                 std::uint32_t size) override {
    // The bytes are read as a JOB_INFO_1W below, so a smaller buffer, such as size 0 after a
    // failed get_job_needed, ends here.
    if (size < sizeof(JOB_INFO_1W)) return std::nullopt;
    std::vector<BYTE> buffer(size, 0);
    DWORD needed = 0;
    if (!GetJobW(printer, job_id, 1, buffer.data(), size, &needed)) return std::nullopt;
    auto* job = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
    return JobInfo{job->Status, job->TotalPages, job->PagesPrinted};
  }

  bool delete_job(Handle printer, std::uint32_t job_id) override {
    return SetJobW(printer, job_id, 0, nullptr, JOB_CONTROL_DELETE) != 0;
  }

  std::int32_t devmode_size(Handle printer, const std::string& name) override {
    std::wstring w = wide(name);
    return DocumentPropertiesW(nullptr, printer, w.data(), nullptr, nullptr, 0);
  }

  std::int32_t devmode_get(Handle printer, const std::string& name, DevModeBuffer& out) override {
    std::wstring w = wide(name);
    return DocumentPropertiesW(nullptr, printer, w.data(), as_devmode(out), nullptr, DM_OUT_BUFFER);
  }

  std::int32_t devmode_merge(Handle printer, const std::string& name,
                             DevModeBuffer& in_out) override {
    std::wstring w = wide(name);
    // One buffer serves as input and output: the driver takes the members flagged in dmFields and
    // writes back its complete, adjusted settings.
    return DocumentPropertiesW(nullptr, printer, w.data(), as_devmode(in_out), as_devmode(in_out),
                               DM_IN_BUFFER | DM_OUT_BUFFER);
  }
};

class Win32Gdi : public GdiPort {
 public:
  Handle create_dc(const std::string& device, const DevModeBuffer& devmode) override {
    std::wstring w = wide(device);
    HDC dc = CreateDCW(nullptr, w.c_str(), nullptr, as_devmode(devmode));
    if (dc == nullptr || dc == INVALID_HANDLE_VALUE) return nullptr;
    return dc;
  }
  // Windows refuses this between StartPage and EndPage, so a change of orientation must come
  // before start_page.
  void reset_dc(Handle dc, const DevModeBuffer& devmode) override {
    ResetDCW(static_cast<HDC>(dc), as_devmode(devmode));
  }
  // The result is the spooler's job id when positive and an error otherwise. lpszOutput stays
  // null, which sends the output to the device and not to a file.
  int start_doc(Handle dc, const std::string& document_name) override {
    std::wstring name = wide(document_name);
    DOCINFOW info{};
    info.cbSize = sizeof(DOCINFOW);
    info.lpszDocName = name.c_str();
    return StartDocW(static_cast<HDC>(dc), &info);
  }
  int start_page(Handle dc) override { return StartPage(static_cast<HDC>(dc)); }
  int device_caps(Handle dc, int index) override {
    return GetDeviceCaps(static_cast<HDC>(dc), index);
  }
  // No stride is passed, so rows must be packed at src_width * 4 bytes: 2550 pixels take 10200.
  // BI_RGB ignores the fourth byte, so alpha has no effect.
  int stretch_dib(Handle dc, const DibDraw& d) override {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = d.src_width;
    info.bmiHeader.biHeight = -d.src_height;  // rows from the top
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    return StretchDIBits(static_cast<HDC>(dc), d.dest_x, d.dest_y, d.dest_width, d.dest_height, 0,
                         0, d.src_width, d.src_height, d.bits, &info, DIB_RGB_COLORS, SRCCOPY);
  }
  int end_page(Handle dc) override { return EndPage(static_cast<HDC>(dc)); }
  int end_doc(Handle dc) override { return EndDoc(static_cast<HDC>(dc)); }
  int abort_doc(Handle dc) override { return AbortDoc(static_cast<HDC>(dc)); }
  bool delete_dc(Handle dc) override { return DeleteDC(static_cast<HDC>(dc)) != 0; }
};

class Win32File : public PdfFile {
 public:
  explicit Win32File(HANDLE h) : h_(h) {}
  ~Win32File() override { CloseHandle(h_); }
  Win32File(const Win32File&) = delete;
  Win32File& operator=(const Win32File&) = delete;

  // Seeking to the end gives the size, and 0 stands for both an empty file and a failed seek. The
  // moved position does not matter, as read_at sets its own.
  std::uint32_t length() override {
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(h_, LARGE_INTEGER{}, &end, FILE_END)) return 0;
    return static_cast<std::uint32_t>(end.QuadPart);
  }

  // Near the end fewer bytes come back: 512 asked at 900 of a 1000-byte file give 100. Seek and
  // read share one file position, so calls on one object must not overlap.
  std::size_t read_at(std::uint64_t position, unsigned char* buffer, std::size_t size) override {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(position);
    if (!SetFilePointerEx(h_, at, nullptr, FILE_BEGIN)) return 0;
    DWORD read = 0;
    if (!ReadFile(h_, buffer, static_cast<DWORD>(size), &read, nullptr)) return 0;
    return read;
  }

 private:
  HANDLE h_;
};

class Win32System : public SystemPort {
 public:
  std::optional<std::filesystem::path> executable_dir() override {
    std::wstring path(MAX_PATH, L'\0');
    // A result equal to the buffer size means the path was cut off. The buffer then doubles from
    // 260 up to 33280 characters, past the longest Windows path, before giving up.
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) return std::nullopt;
      if (n < path.size()) {
        path.resize(n);
        break;
      }
      if (path.size() >= 32768) return std::nullopt;
      path.resize(path.size() * 2);
    }
    std::filesystem::path exe(path);
    if (!exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
  }

  Result<std::unique_ptr<PdfFile>> open_file(const std::filesystem::path& path) override {
    // The share flags let other programs go on reading, writing or deleting the file while the
    // print holds it open.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(windows_error(GetLastError()));
    return std::unique_ptr<PdfFile>(std::make_unique<Win32File>(h));
  }
};

}  // namespace

std::shared_ptr<PrintBackend> make_windows_print_backend(
    std::optional<std::filesystem::path> pdfium_dir) {
  // Filled by position, so the order must follow the members of WindowsPorts.
  win::WindowsPorts ports{std::make_shared<win::Win32Spooler>(), std::make_shared<win::Win32Gdi>(),
                          std::make_shared<win::Win32System>(), win::make_win32_pdfium_loader()};
  return std::make_shared<WindowsPrintBackend>(std::move(pdfium_dir), std::move(ports));
}

}  // namespace tavrel::printing::win
