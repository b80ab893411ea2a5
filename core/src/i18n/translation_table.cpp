/*
 * Builds the nested translation map from JSON and looks texts up in it, giving back the key itself
 * on a miss.
 */
#include "i18n/translation_table.hpp"

#include "json/json.hpp"

namespace tavrel::i18n {

Translations parse_translations(std::string_view text) {
  Translations table;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return table;
  for (const auto& [key, langs] : parsed->items()) {
    if (!langs.is_object()) continue;
    // The entry is created even if none of its members is a string; lookup then finds no language
    // in it and returns the key.
    auto& entry = table[key];
    for (const auto& [code, value] : langs.items()) {
      if (value.is_string()) entry.emplace(code, value.get<std::string>());
    }
  }
  return table;
}

std::string lookup(const Translations& table, std::string_view lang, std::string_view key) {
  if (lang == "tr") return std::string(key);
  auto entry = table.find(std::string(key));
  if (entry == table.end()) return std::string(key);
  auto text = entry->second.find(std::string(lang));
  if (text == entry->second.end()) return std::string(key);
  return text->second;
}

}  // namespace tavrel::i18n
