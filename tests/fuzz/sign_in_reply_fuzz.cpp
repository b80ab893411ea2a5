// The token grants' replies (password grant, code exchange) as the sign-in reads them: any
// body must give a session or a readable error, never a crash, however deep or wide.

#include "api/pairing.hpp"
#include "fuzz_check.hpp"

using tavrel::test::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto session = tavrel::api::parse_session(tavrel::test::fuzz_text(data, size));
  if (!session) {
    fuzz_require(!session.error().chain().empty(), "a refused session says why");
    return 0;
  }
  // Whatever the user record holds, only its "email" string is ever taken from it.
  auto email = tavrel::api::user_email(*session);
  if (email) fuzz_require(session->user && session->user->is_object(), "an e-mail has a user");
  return 0;
}
