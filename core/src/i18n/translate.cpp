#include "i18n/translate.hpp"

#include <memory>
#include <mutex>

namespace tavrel::i18n {

namespace {

struct Installed {
  Translations table;
  std::string lang;
};

// A lookup copies the pointer under the lock and reads the table outside it; an install swaps
// the pointer, and the old table lives on until its last reader lets go.
std::mutex& installed_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const Installed>& installed_slot() {
  static std::shared_ptr<const Installed> current =
      std::make_shared<const Installed>(Installed{{}, "tr"});
  return current;
}
std::shared_ptr<const Installed> installed() {
  std::lock_guard lock(installed_mutex());
  return installed_slot();
}

}  // namespace

void install_translations(Translations table, std::string lang) {
  auto next = std::make_shared<const Installed>(Installed{std::move(table), std::move(lang)});
  std::lock_guard lock(installed_mutex());
  installed_slot().swap(next);
}

std::string lang() {
  return installed()->lang;
}

std::string fill_placeholders(std::string text, std::initializer_list<Placeholder> values) {
  for (const Placeholder& p : values) {
    std::string braced = "{" + std::string(p.name) + "}";
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(braced); at != std::string::npos;
         at = text.find(braced, from)) {
      out.append(text, from, at - from).append(p.value);
      from = at + braced.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string translate(std::string_view key) {
  auto current = installed();
  return lookup(current->table, current->lang, key);
}

std::string translate_with(std::string_view key, std::initializer_list<Placeholder> values) {
  return fill_placeholders(translate(key), values);
}

}  // namespace tavrel::i18n
