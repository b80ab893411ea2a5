#include "shell/app_settings.hpp"

#include "api/platform.hpp"

namespace tavrel::shell {

// The agent keeps its version as its own constant; both places must agree (the identifier is
// checked where the setup step sees both, shell/setup/setup_steps.cpp).
static_assert(kAppVersion == tavrel::api::kAgentVersion,
              "settings version differs from the agent's");
static_assert(kSummary.size() == 67);
static_assert(kSecurityPolicy.size() == 93);
static_assert(kIdentifier.size() == 26);

}  // namespace tavrel::shell
