/*
 * Decodes UTF-8 by hand for validation and for trimming. Both is_valid_utf8 and trim_unicode step
 * through the text by the length sequence_at returns, and differ in what they do with a malformed
 * byte: the first stops, the second keeps it.
 */
#include "text.hpp"

#include <cstdint>

namespace tavrel::agent {
namespace {

// Length of the well-formed sequence at `i`, 0 when it is malformed. `cp` gets its value.
std::size_t sequence_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  std::size_t len;
  std::uint32_t min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b & 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // is malformed.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, which is below the 0x80 a two-byte
  // form must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = sequence_at(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  bool seen = false;
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = sequence_at(text, i, cp);
    // A malformed byte counts as one visible character, so the loop still advances.
    if (n == 0) n = 1, cp = 0xFFFD;
    if (!white_space(cp)) {
      if (!seen) begin = i, seen = true;
      // For " a b " begin is 1 and end finishes at 4, keeping the inner space.
      end = i + n;
    }
    i += n;
  }
  if (!seen) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

}  // namespace tavrel::agent
