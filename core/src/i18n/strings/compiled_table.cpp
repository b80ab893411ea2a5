/*
 * Exposes the embedded JSON bytes between two external symbols as a view, without copying; the
 * symbols' distance gives the length.
 */
#include "i18n/strings/compiled_table.hpp"

#include <cstddef>

extern "C" const char tavrel_strings_json_begin[];
extern "C" const char tavrel_strings_json_end[];

namespace tavrel::i18n {

std::string_view compiled_strings_json() {
  return {tavrel_strings_json_begin,
          static_cast<std::size_t>(tavrel_strings_json_end - tavrel_strings_json_begin)};
}

}  // namespace tavrel::i18n
