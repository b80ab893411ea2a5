#include "net/plain_transport.hpp"

#include <boost/asio/ip/address.hpp>

#include "common/utf8.hpp"

namespace tavrel::net {

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.size() > 64) return false;
  const std::string text(host);
  if (utf8::to_lower_ascii(text) == "localhost") return true;
  // Only the four-part dotted-decimal form is read as an address, so "127.1" or "0x7f.0.0.1"
  // (which some parsers take for loopback and others for names) count as not loopback.
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(text, ec);
  if (ec) return false;
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::string plain_transport_refused(std::string_view scheme) {
  std::string text = "refused a plain ";
  text.append(scheme).append(
      ":// address: only a loopback host (127.0.0.0/8, ::1, localhost) is reached without TLS");
  return text;
}

}  // namespace tavrel::net
