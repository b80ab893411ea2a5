#pragma once

// Small text helpers shared by the files the agent reads (token files, install_id).

#include <string>
#include <string_view>

namespace tavrel::agent {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// Removes Unicode White_Space at both ends of valid UTF-8 text.
std::string trim_unicode(std::string_view text);

// Removes the ASCII white space of JSON and of most files (space, tab, CR, LF, VT, FF).
std::string_view trim_ascii(std::string_view text);

}  // namespace tavrel::agent
