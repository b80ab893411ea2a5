// accounts.json as the agent reads it at start: any text gives the accounts or a readable
// error, and the accounts that load are written back to a text that loads to the same ones.

#include "fuzz_check.hpp"
#include "host/account_store.hpp"

using tavrel::test::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto accounts = tavrel::agent::parse_accounts(tavrel::test::fuzz_text(data, size));
  if (!accounts) {
    fuzz_require(!accounts.error().chain().empty(), "a refused file says why");
    return 0;
  }
  for (const auto& account : *accounts) {
    fuzz_require(account.device_token.empty(), "no token is read from accounts.json");
  }
  const std::string written = tavrel::agent::write_accounts(*accounts);
  auto reread = tavrel::agent::parse_accounts(written);
  fuzz_require(reread.ok(), "written accounts read back");
  fuzz_require(*reread == *accounts, "written accounts read back unchanged");
  return 0;
}
