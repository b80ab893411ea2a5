/*
 * Checks which host texts count as loopback: localhost in either case, dotted 127.x.x.x, and ::1,
 * also in brackets or written out.
 */
#include "net/plain_transport.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(PlainTransport, LoopbackHosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  // Short or hexadecimal forms such as 127.1 are refused, and 127.0.0.1.nip.io is a DNS name that
  // merely begins like an address.
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"localhost.", false},
      {"a.localhost", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"127.0.0.1.nip.io", false},
      {"::ffff:127.0.0.1", false},
      {"[::2]", false},
      {"", false},
      {"example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tavrel::net::is_loopback_host(c.host), c.loopback) << c.host;
  }
}
