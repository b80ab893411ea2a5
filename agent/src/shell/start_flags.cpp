/*
 * Looks for the exact argument "--hidden" among those given, skipping null pointers.
 */
#include "shell/start_flags.hpp"

#include <string_view>

namespace tavrel::shell {

bool has_hidden_flag(std::span<char* const> args) {
  for (const char* a : args) {
    if (a && std::string_view(a) == "--hidden") return true;
  }
  return false;
}

}  // namespace tavrel::shell
