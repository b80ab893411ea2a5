// The "/session" reply, read the way the client reads it: the text with its duplicate-key
// rule, then the record with its release and realtime settings.

#include "api/records.hpp"
#include "fuzz_check.hpp"

using tavrel::test::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = tavrel::api::parse_session_text(tavrel::test::fuzz_text(data, size));
  if (!value) {
    fuzz_require(!value.error().chain().empty(), "a refused text says why");
    return 0;
  }
  auto session = tavrel::api::read_session_info(*value);
  if (!session) fuzz_require(!session.error().chain().empty(), "a refused session says why");
  return 0;
}
