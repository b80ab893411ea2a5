#pragma once

// The status refresh and the two desktop notices.

#include <cstdint>
#include <optional>
#include <string>

#include "api/records.hpp"
#include "async/runtime.hpp"
#include "state/shared.hpp"

namespace tavrel::agent {

// Rebuilds the interface's view and sends it as the "state" event; updates the tray.
void refresh_status(const SharedPtr& shared, const AppPtr& app);

// Makes `release` the update notice, or withdraws the notice when none is given. A release
// whose version is longer than a version can be (64 bytes) counts as none, with one WARN.
void set_update(const SharedPtr& shared, const AppPtr& app, std::optional<api::Release> release);

// The backend removed this computer from the account served by (`computer_id`, `engine_id`):
// its slot and stored account go (the store's work on the blocking pool), the user is told.
async::Task<void> on_account_revoked(SharedPtr shared, AppPtr app, std::string computer_id,
                                     std::uint64_t engine_id);

}  // namespace tavrel::agent
