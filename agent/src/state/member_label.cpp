/*
 * Turns one JSON member into display text, checking each type before reading it so that malformed
 * input gives none; a missing or non-boolean "paused" counts as not paused.
 */
#include "state/member_label.hpp"

#include "i18n/translate.hpp"

namespace tavrel::agent {

std::optional<std::string> member_label(const json::Json& member) {
  if (!member.is_object()) return std::nullopt;
  auto email = member.find("email");
  if (email == member.end() || !email->is_string()) return std::nullopt;
  std::string text = email->get<std::string>();
  auto paused = member.find("paused");
  if (paused != member.end() && paused->is_boolean() && paused->get<bool>()) {
    return i18n::translate_with("{email} (duraklatıldı)", {{"email", text}});
  }
  return text;
}

}  // namespace tavrel::agent
