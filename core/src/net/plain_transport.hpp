#pragma once

// Plain http:// and ws:// carry the device token and the realtime frames in clear; they are
// used only where the traffic never leaves the machine. Every other host needs TLS.

#include <string>
#include <string_view>

namespace tavrel::net {

// "localhost", an IPv4 address in 127.0.0.0/8 in dotted-decimal form, or "::1" (with or
// without brackets). Letter case does not matter for "localhost".
bool is_loopback_host(std::string_view host);

// The failure of a plain `scheme` ("http", "ws") address whose host is not loopback.
std::string plain_transport_refused(std::string_view scheme);

}  // namespace tavrel::net
