/*
 * Turns a typed code into a registered account: the digits are checked first, then sent with the
 * clipped name and device info under the session held in shared->code_session, and the reply goes
 * to register_account. A session is opened only when none is stored. It is dropped after a
 * successful pairing, a session error or the last wrong attempt, and kept on other failures for
 * the next command. Every failure comes back as a text for the user.
 */
#include "state/code_pairing.hpp"

#include "api/error_text.hpp"
#include "api/pairing.hpp"
#include "common/files.hpp"
#include "i18n/translate.hpp"
#include "state/computer_name.hpp"
#include "state/registration.hpp"
#include "state/user_text.hpp"

namespace tavrel::agent {

namespace {

// One pass for a stored session the backend no longer accepts and one for the fresh session opened
// in its place; a second session error ends the loop with the general failure text.
constexpr std::uint32_t kPassLimit = 2;

bool is_session_error(const api::ApiError& error) {
  const auto* http = error.http_error();
  return http && (http->message == "session_expired" || http->message == "session_invalid");
}

}  // namespace

// Other characters are skipped, not refused: "123 456" and "12-34-56" both give 123456, while five
// or seven digits give none.
std::optional<std::string> code_digits(std::string_view typed) {
  std::string digits;
  for (char c : typed) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() != 6) return std::nullopt;
  return digits;
}

// Zero also covers a count that cannot be read, so pair_by_code then drops the session as if the
// attempts were used up.
std::uint64_t attempts_left(const json::Json& body) {
  if (!body.is_object()) return 0;
  auto it = body.find("attempts_left");
  if (it == body.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return 0;
}

async::Task<TextResult> pair_by_code(AppPtr app, SharedPtr shared, std::string code,
                                     std::optional<std::string> name) {
  auto digits = code_digits(code);
  if (!digits) co_return reject(i18n::translate("Telefondaki 6 haneli kodu girin."));
  const auto clipped = clip_computer_name(name);

  for (std::uint32_t pass = 0; pass < kPassLimit;) {
    ++pass;
    // Copied out in one statement, so the lock's guard is gone before the awaits below.
    std::optional<api::PairingSession> session = *shared->code_session.lock();
    if (!session) {
      auto client = api::ApiClient::create(shared->config, std::nullopt, shared->timings.api);
      auto opened = co_await api::pair_session(client);
      if (!opened) co_return reject(api::code_error_message(opened.error()));
      session = *opened;
      *shared->code_session.lock() = *opened;
    }

    auto client = api::ApiClient::create(shared->config, std::nullopt, shared->timings.api);
    auto paired = co_await api::pair_code(client, *session, *digits, clipped, shared->device_info);
    if (paired) {
      // Dropped before registering, so after a failed registration the next command opens a new
      // session.
      shared->code_session.lock()->reset();
      auto registering = register_account(shared, app, std::move(paired).value());
      Status registered = co_await std::move(registering);
      if (!registered) co_return reject(registered.error().message());
      co_return TextResult();
    }
    const api::ApiError& error = paired.error();
    if (is_session_error(error)) {
      shared->code_session.lock()->reset();
      continue;
    }
    if (const auto* http = error.http_error(); http && http->message == "invalid_code") {
      const std::uint64_t left = attempts_left(http->body);
      if (left > 0) {
        co_return reject(
            i18n::translate_with("Kod yanlış. {left} deneme hakkınız kaldı.", {{"left", left}}));
      }
      shared->code_session.lock()->reset();
      co_return reject(i18n::translate(
          "Kod yanlış ve deneme hakkı bitti. Telefondaki kodu kontrol edip biraz sonra tekrar "
          "deneyin."));
    }
    co_return reject(api::code_error_message(error));
  }
  co_return reject(i18n::translate("Eşleştirme başlatılamadı. Tekrar deneyin."));
}

}  // namespace tavrel::agent
