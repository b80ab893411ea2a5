/*
 * Builds an error text from a Windows error code: the number is always there, and the system's
 * message follows when one is found and converts to UTF-8.
 */
#include "printing/windows/win32_error.hpp"

#include <string>

#include "printing/windows/utf16.hpp"

namespace tavrel::printing::win {

Error windows_error(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message = "error " + std::to_string(code);
  if (n > 0 && text != nullptr) {
    std::u16string w(reinterpret_cast<const char16_t*>(text), n);
    while (!w.empty() && (w.back() == u'\r' || w.back() == u'\n' || w.back() == u' ')) w.pop_back();
    if (auto utf8 = utf16_to_utf8(w); utf8 && !utf8->empty()) message += ": " + *utf8;
  }
  // FormatMessageW allocated this buffer itself, so it must go back through LocalFree.
  if (text != nullptr) LocalFree(text);
  return Error(message);
}

}  // namespace tavrel::printing::win
