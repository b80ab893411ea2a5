/*
 * Reduces locale names to one of six language codes, with English as the fallback.
 */
#include "i18n/language.hpp"

#include <array>

namespace tavrel::i18n {

namespace {
constexpr std::array<std::string_view, 6> kLanguages = {"tr", "en", "de", "fr", "es", "ar"};
}

// The result points at static text, never into `name` or the local copy, so it may outlive both.
std::string_view language_code(std::string_view name) {
  std::string_view head = name.substr(0, name.find_first_of("-_.@"));
  std::string lower(head);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view code : kLanguages) {
    if (lower == code) return code;
  }
  return "en";
}

std::string_view language_from_env(const EnvLookup& env) {
  for (std::string_view var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = env(var);
    if (!value || value->empty()) continue;
    std::string_view name = *value;
    // Only LANGUAGE is a list; the first name counts even when a later one would match.
    if (var == "LANGUAGE") name = name.substr(0, name.find(':'));
    std::string_view head = name.substr(0, name.find_first_of("-_.@"));
    if (head == "C" || head == "POSIX") return "en";
    // The first non-empty variable decides even when its language is not supported: LC_ALL "it_IT"
    // with LANG "de_DE" gives "en".
    return language_code(name);
  }
  return "en";
}

}  // namespace tavrel::i18n
