#pragma once

// The periodic update check: the latest release from the first account's session.

#include "async/runtime.hpp"
#include "state/shared.hpp"

namespace tavrel::agent {

// Every update_check_period: the session of the first account, whose latest release becomes
// the update notice when it is newer than this agent (else the notice is withdrawn).
async::Task<void> check_for_updates(AppPtr app, SharedPtr shared);

}  // namespace tavrel::agent
