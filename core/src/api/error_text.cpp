/*
 * Turns failures into user texts in layers: the pairing mapping handles its two codes first and
 * hands the rest to the common mapping, which compares display texts. An Http failure displays its
 * bare message, so backend codes can match there.
 */
#include "api/error_text.hpp"

#include <charconv>

#include "i18n/translate.hpp"

namespace tavrel::api {

std::string common_error_text(std::string_view text) {
  if (text == "computer_limit_reached") {
    return i18n::translate("Hesabınızdaki bilgisayar sınırına ulaşıldı.");
  }
  if (text == "too_many_attempts") {
    return i18n::translate("Çok fazla hatalı deneme. Biraz sonra tekrar deneyin.");
  }
  if (text == "invalid_code") {
    return i18n::translate("Kod geçersiz veya süresi dolmuş. Telefonda yeni kod oluşturun.");
  }
  // Matches the prefix ApiError::display puts before a network failure, so the technical detail
  // after it is dropped.
  if (text.starts_with("bağlantı hatası"))
    return i18n::translate("İnternet bağlantısı kurulamadı.");
  return i18n::translate(text);
}

std::string any_error_message(const Error& error) {
  return common_error_text(error.message());
}

std::string api_error_message(const ApiError& error) {
  return common_error_text(error.display());
}

std::uint64_t retry_later_seconds(const json::Json& body) {
  constexpr std::uint64_t kDefault = 60;
  if (!body.is_object()) return kDefault;
  auto message = body.find("message");
  if (message == body.end() || !message->is_string()) return kDefault;
  std::string_view text = message->get_ref<const std::string&>();
  // Only one sign goes: "+30" gives 30, while "++30" fails the digit check and "+" alone is left
  // empty, so both give 60.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefault;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: "18446744073709551616" is one past the 64-bit maximum and
  // gives 60.
  if (ec != std::errc() || end != text.data() + text.size()) return kDefault;
  return value;
}

std::string code_error_message(const ApiError& error) {
  if (const auto* http = error.http_error()) {
    if (http->message == "update_required")
      return i18n::translate("Tavrel'nun yeni sürümünü yükleyin.");
    if (http->message == "retry_later") {
      return i18n::translate_with("Çok fazla hatalı deneme. {secs} saniye sonra tekrar deneyin.",
                                  {{"secs", retry_later_seconds(http->body)}});
    }
  }
  return api_error_message(error);
}

}  // namespace tavrel::api
