#pragma once

// The one lookup of user texts. Every user text is written in Turkish where it stands, and that
// text is its own key into the translation table. The table and the language are installed once
// at start-up; until then (and in a Turkish run) every text comes back as written.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "i18n/translation_table.hpp"

namespace tavrel::i18n {

// Installs the process-wide table and language code. Safe against lookups running on other
// threads; a later call replaces both (tests switch languages this way).
void install_translations(Translations table, std::string lang);

// The language code of the user texts ("tr", "en", "de", "fr", "es" or "ar"); "tr" before
// anything is installed.
std::string lang();

// One placeholder and the text put in for it. Numbers are written in decimal, no grouping.
struct Placeholder {
  Placeholder(std::string_view n, std::string_view v) : name(n), value(v) {}
  Placeholder(std::string_view n, const char* v) : name(n), value(v) {}
  Placeholder(std::string_view n, const std::string& v) : name(n), value(v) {}
  template <std::unsigned_integral N>
  requires(!std::same_as<N, bool>) Placeholder(std::string_view n, N v)
      : name(n), value(std::to_string(v)) {}

  std::string_view name;
  std::string value;
};

// Fills "{name}" with each value, pair by pair in the order given, every occurrence, literally:
// a value holding "$", "&" or braces is put in as it is. Each pair works on the result of the
// previous one; an inserted value is not searched again for its own placeholder.
std::string fill_placeholders(std::string text, std::initializer_list<Placeholder> values);

// The text of `key` in the installed language, or the key itself.
std::string translate(std::string_view key);

// translate(key) with its placeholders filled.
std::string translate_with(std::string_view key, std::initializer_list<Placeholder> values);

}  // namespace tavrel::i18n
