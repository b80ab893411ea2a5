/*
 * Passes the language found in the locale environment to the translation layer, with the
 * compiled-in table or, for Turkish, an empty one.
 */
#include "host/translations.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "i18n/language.hpp"
#include "i18n/strings/compiled_table.hpp"
#include "i18n/translate.hpp"

namespace tavrel::agent {

std::string_view detect_language() {
  static const std::string_view lang = i18n::language_from_env([](std::string_view name) {
    // getenv needs a terminating null, which a string_view need not have, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  return lang;
}

void install_compiled_translations() {
  const std::string_view lang = detect_language();
  i18n::install_translations(
      lang == "tr" ? i18n::Translations{} : i18n::parse_translations(i18n::compiled_strings_json()),
      std::string(lang));
}

}  // namespace tavrel::agent
