#pragma once

// UTF-8 as every reader of outside text in the program sees it: one decoder, and on top of it
// validation, lossy repair, Unicode white space and trimming. The decoder accepts exactly the
// well-formed sequences (no overlong forms, no surrogates, nothing above U+10FFFF); what a
// caller does with an ill-formed stretch (refuse the text, replace it, count it) is the
// caller's choice, made visible where it calls `decode_next`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

// One step of decoding at the front of a text.
struct Step {
  // The scalar value; none when the bytes there are ill-formed.
  std::optional<char32_t> code_point;
  // Bytes taken: the whole sequence, or for an ill-formed stretch its maximal subpart (the
  // longest start of a well-formed sequence, at least one byte), which is what one U+FFFD
  // stands for in a repair. 0 only for an empty text.
  std::size_t length = 0;
};

Step decode_next(std::string_view bytes);

// True when the whole text is well-formed UTF-8.
bool is_valid(std::string_view bytes);

// The text with each maximal subpart of an ill-formed stretch replaced by U+FFFD.
std::string repair(std::string_view bytes);

// Appends the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t code_point);

// The White_Space property of Unicode.
bool is_space(char32_t code_point);

// The text without the Unicode white space at either end. Ill-formed bytes are never white
// space: they stay, as does everything between the first and the last other character.
std::string_view trim(std::string_view text);

// Byte trims for formats whose white space is a set of ASCII bytes (the default: space, tab,
// line feed, vertical tab, form feed, carriage return).
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
std::string_view trim_ascii(std::string_view text, std::string_view spaces = kAsciiSpace);
std::string_view trim_ascii_start(std::string_view text, std::string_view spaces = kAsciiSpace);
std::string_view trim_ascii_end(std::string_view text, std::string_view spaces = kAsciiSpace);

// Case folding of protocol text (schemes, hosts, header names, markup tags): A–Z only, whatever
// the process's locale says (under a Turkish one the C library leaves 'I' and 'i' alone).
char to_lower_ascii(char c);
std::string to_lower_ascii(std::string_view text);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

}  // namespace tavrel::utf8
