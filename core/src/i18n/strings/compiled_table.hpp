#pragma once

#include <string_view>

namespace tavrel::i18n {

// The interface's strings.json, taken in byte for byte when the program is built (library
// tavrel_strings), so that the agent's own texts speak the same language as its page.
std::string_view compiled_strings_json();

}  // namespace tavrel::i18n
