// The pairing replies as the pairing calls read them ("/pair/direct", "/pair/code", the QR
// poll, "/pair/start", "/pair/session"): any body gives a record or a readable error, and a
// device token that is read can travel as a header value.

#include "api/device_token.hpp"
#include "api/pairing.hpp"
#include "fuzz_check.hpp"
#include "json/json.hpp"

using tavrel::test::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tavrel::json::Json body = tavrel::json::parse_or_null(tavrel::test::fuzz_text(data, size));

  auto result = tavrel::api::read_pairing_result(body);
  if (result) {
    fuzz_require(tavrel::api::is_header_safe_token(result->device_token), "a read token is safe");
  } else {
    fuzz_require(!result.error().chain().empty(), "a refused result says why");
  }

  auto poll = tavrel::api::read_pairing_poll(body);
  if (poll) {
    const bool paired = poll->state == tavrel::api::PairingPoll::State::kPaired;
    fuzz_require(paired == poll->result.has_value(), "only a paired poll holds a result");
    if (paired) {
      fuzz_require(tavrel::api::is_header_safe_token(poll->result->device_token),
                   "a polled token is safe");
    }
  } else {
    fuzz_require(!poll.error().chain().empty(), "a refused poll says why");
  }

  auto start = tavrel::api::read_pairing_start(body);
  if (!start) fuzz_require(!start.error().chain().empty(), "a refused start says why");
  auto session = tavrel::api::read_pairing_session(body);
  if (!session) fuzz_require(!session.error().chain().empty(), "a refused session says why");
  return 0;
}
