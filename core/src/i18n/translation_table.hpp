#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace tavrel::i18n {

// The translation table: Turkish text (compared as exact bytes) -> language code -> text.
// Turkish has no entry of its own: the key is the Turkish text.
using Translations = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

// Reads the table from the text of strings.json. A text that does not parse, or a member that
// is not an object of strings, gives an empty table (or leaves that member out): every text then
// stays Turkish, which is better than failing start-up over a broken table.
Translations parse_translations(std::string_view text);

// The text of `key` in `lang`: the key itself for "tr", or when the table lacks the key or the
// key lacks the language.
std::string lookup(const Translations& table, std::string_view lang, std::string_view key);

}  // namespace tavrel::i18n
