#include "shell/app_settings.hpp"

#include "api/platform.hpp"
#include "credential_store.hpp"

namespace tavrel::shell {

// The agent keeps its identifier and version as its own constants; both places must agree.
static_assert(kAppVersion == tavrel::kAgentVersion, "settings version differs from the agent's");
static_assert(kIdentifier == tavrel::agent::kAppIdentifier,
              "settings identifier differs from the agent's");
static_assert(kSummary.size() == 67);
static_assert(kSecurityPolicy.size() == 93);
static_assert(kIdentifier.size() == 26);

}  // namespace tavrel::shell
