// config.json: the backend's address and key that replace the built-in ones.

#include "fuzz_check.hpp"
#include "host/folders.hpp"

using tavrel::test::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = tavrel::agent::parse_backend_config(tavrel::test::fuzz_text(data, size));
  if (!config) fuzz_require(!config.error().chain().empty(), "a refused file says why");
  return 0;
}
