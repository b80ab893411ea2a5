// The body of a successful heartbeat: the queued count and the cancelled job ids.

#include "api/records.hpp"
#include "fuzz_check.hpp"
#include "json/json.hpp"

using tavrel::test::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tavrel::json::Json body = tavrel::json::parse_or_null(tavrel::test::fuzz_text(data, size));
  auto reply = tavrel::api::read_heartbeat_reply(body);
  if (!reply) fuzz_require(!reply.error().chain().empty(), "a refused reply says why");
  return 0;
}
