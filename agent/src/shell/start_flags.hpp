#pragma once

// The program's one command-line switch.

#include <span>

namespace tavrel::shell {

// True when some argument is exactly "--hidden" (case and dashes count; position does not).
bool has_hidden_flag(std::span<char* const> args);

}  // namespace tavrel::shell
