#pragma once

// Conversions between the spooler's UTF-16 texts and the UTF-8 texts of the rest of the
// program. A spooler can hand out names with unpaired surrogates; those are refused rather
// than repaired, so that a name we cannot read never reaches the printers report.

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::printing::win {

// Nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// Each byte of an invalid UTF-8 sequence becomes a U+FFFD of its own.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace tavrel::printing::win
