/*
 * Converts text between UTF-16 and UTF-8 one code point at a time. Bad input is handled
 * differently in each direction: one gives up on the whole text, the other substitutes and goes
 * on.
 */
#include "printing/windows/utf16.hpp"

#include "common/utf8.hpp"

namespace tavrel::printing::win {

namespace {

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // U+1F600 leaves 0xF600 here: the upper ten bits, 0x3D, give 0xD83D and the lower ten, 0x200,
    // give 0xDE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

bool is_high(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (is_high(c)) {
      if (i + 1 >= text.size() || !is_low(text[i + 1])) return std::nullopt;
      char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      utf8::append(out, cp);
      // The low half is already used; read again, it would look unpaired and the text would be
      // refused.
      ++i;
    } else if (is_low(c)) {
      return std::nullopt;
    } else {
      utf8::append(out, c);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::Step step = utf8::decode_next(text);
    // Each byte of an ill-formed stretch becomes a U+FFFD of its own.
    const std::size_t taken = step.code_point ? step.length : 1;
    append_utf16(out, step.code_point.value_or(utf8::kReplacement));
    text.remove_prefix(taken);
  }
  return out;
}

}  // namespace tavrel::printing::win
