/*
 * Reads UTF-8 one step at a time and builds validation, repair and white-space trimming on that
 * step. Each loop drops the step's length and goes on; it ends because a step over non-empty text
 * takes at least one byte. The ASCII helpers at the end compare bytes and decode nothing. No state
 * is kept between calls, and the trims return views into the caller's text, which must outlive
 * them.
 */
#include "common/utf8.hpp"

#include <algorithm>

namespace tavrel::utf8 {

Step decode_next(std::string_view bytes) {
  if (bytes.empty()) return {};
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // The well-formed sequences of the Unicode standard (its table 3-7): the lead byte sets the
  // length and the range of the second byte, which is where overlong forms, surrogates and
  // values above U+10FFFF are shut out; every later byte is 80..BF.
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};  // 80..C1 and F5..FF never start a sequence
  }
  for (std::size_t k = 1; k < length; ++k) {
    // The k bytes before the offending one are taken, and that one is left to start the next step:
    // E2 82 41 gives an ill-formed step of 2, then "A". A sequence cut off by the end of the text
    // stops here too.
    if (k >= bytes.size() || byte(k) < low || byte(k) > high) return {std::nullopt, k};
    // Each later byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte(k) & 0x3F);
    low = 0x80, high = 0xBF;
  }
  return {value, length};
}

bool is_valid(std::string_view bytes) {
  while (!bytes.empty()) {
    const Step step = decode_next(bytes);
    if (!step.code_point) return false;
    bytes.remove_prefix(step.length);
  }
  return true;
}

std::string repair(std::string_view bytes) {
  std::string out;
  // Enough for well-formed text; a lone bad byte becomes three, so the string may still grow.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Step step = decode_next(bytes);
    if (step.code_point) {
      out.append(bytes.substr(0, step.length));
    } else {
      out.append(kReplacementBytes);
    }
    bytes.remove_prefix(step.length);
  }
  return out;
}

// The inverse of `decode_next`: U+20AC takes the three-byte branch and gives E2 82 AC.
void append(std::string& out, char32_t cp) {
  const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  // Forward only: where a character ends is known only from where it starts.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Step step = decode_next(text.substr(i));
    if (!step.code_point || !is_space(*step.code_point)) {
      // `begin` settles at the first character kept while `end` moves on with each one: for " a b
      // " `begin` stays 1 and `end` goes to 2, then 4.
      begin = std::min(begin, i);
      end = i + step.length;
    }
    i += step.length;
  }
  // With nothing but white space `begin` is still the size and `end` still 0, which gives an empty
  // view.
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string_view trim_ascii_start(std::string_view text, std::string_view spaces) {
  const std::size_t first = text.find_first_not_of(spaces);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view trim_ascii_end(std::string_view text, std::string_view spaces) {
  const std::size_t last = text.find_last_not_of(spaces);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view trim_ascii(std::string_view text, std::string_view spaces) {
  return trim_ascii_end(trim_ascii_start(text, spaces), spaces);
}

char to_lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  // Keeps the loop from reading past the end of a shorter text.
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (to_lower_ascii(text[i]) != to_lower_ascii(prefix[i])) return false;
  }
  return true;
}

}  // namespace tavrel::utf8
