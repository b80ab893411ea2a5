/*
 * Answers questions about a stored failure by looking at which alternative its variant holds, so
 * callers need not unpack it.
 */
#include "api/api_error.hpp"

namespace tavrel::api {

std::uint16_t ApiError::status() const {
  const Http* h = http_error();
  return h ? h->status : 0;
}

bool ApiError::is_passing() const {
  if (is_network()) return true;
  const Http* h = http_error();
  // A 4xx status other than 429, or a 2xx reply that did not decode, is not passing.
  return h != nullptr && (h->status >= 500 || h->status == 429);
}

std::string ApiError::display() const {
  struct Visitor {
    std::string operator()(const Network& n) const { return "bağlantı hatası: " + n.text; }
    std::string operator()(const Revoked&) const { return "bu bilgisayar hesaptan kaldırıldı"; }
    std::string operator()(const Http& h) const { return h.message; }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace tavrel::api
