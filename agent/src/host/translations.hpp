#pragma once

// The agent's end of the user texts: the display language of this run and the compiled-in
// table, installed once at start-up so that every translate() of core and agent uses them.

#include <string_view>

namespace tavrel::agent {

// The language of this run, from the locale environment; decided once, then kept.
std::string_view detect_language();

// Installs the compiled-in strings.json and detect_language(). A Turkish run never parses the
// table.
void install_compiled_translations();

}  // namespace tavrel::agent
