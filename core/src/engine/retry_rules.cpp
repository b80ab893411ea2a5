/*
 * Stateless rules for failed calls: the caller counts the attempts and passes the number in.
 */
#include "engine/retry_rules.hpp"

namespace tavrel::engine {

bool is_passing_failure(const api::ApiError& error) {
  return error.is_passing();
}

bool is_passing_confirmation_failure(const api::ApiError& error) {
  if (error.is_passing()) return true;
  // A 2xx status inside an error means the backend answered with success, so asking again is
  // worthwhile.
  const auto* http = error.http_error();
  return http && http->status >= 200 && http->status <= 299;
}

std::string refusal_reason(const api::ApiError& error) {
  if (error.is_revoked()) return "revoked";
  if (const auto* http = error.http_error()) return http->message;
  return error.display();
}

Clock::duration download_retry_wait(Clock::duration unit, unsigned n) {
  // Doubles each time: n = 1, 2, 3 gives 2, 4, 8 units.
  return unit * (1u << n);
}

Clock::duration confirm_retry_wait(Clock::duration unit, unsigned n) {
  return unit * n;
}

Clock::duration final_report_retry_wait(Clock::duration unit, unsigned attempt) {
  return unit * attempt;
}

}  // namespace tavrel::engine
