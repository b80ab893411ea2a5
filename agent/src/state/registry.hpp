#pragma once

// The running accounts: one slot and one engine each, and the slot's copy of its status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "async/watch.hpp"
#include "engine/engine.hpp"
#include "engine/engine_signal.hpp"
#include "json/json.hpp"
#include "realtime/protocol/realtime_signal.hpp"
#include "state/shared.hpp"

namespace tavrel::agent {

// Once, from the setup step: the power fan-out, one engine per loaded account, the update check.
void start_agent(const SharedPtr& shared, const AppPtr& app);

// Puts the account's slot in place (replacing the slot of the same computer id, which keeps its
// position) with the next engine id and starts its engine task. A replaced engine is halted (its
// loop and job tasks leave their waits, each job keeping its journal phase) and offered a Stop;
// the new engine waits until the last engine of that computer, and every one before it, has
// wholly ended, also when its slot was removed before (unpaired, revoked). Never waits.
void start_engine(const SharedPtr& shared, const AppPtr& app, Registration registration);

// The slot of (`computer_id`, `engine_id`), or `accounts.end()`. Every task that acts for one
// engine finds its slot here: the computer id alone would also find a slot that a later pairing
// of the same computer put in its place, and an engine may act only on its own.
std::vector<AccountSlot>::iterator find_slot(std::vector<AccountSlot>& accounts,
                                             std::string_view computer_id, std::uint64_t engine_id);

// Copies every status change into the slot of (`computer_id`, `engine_id`), if it still
// exists, and refreshes the status; ends when the engine's status has no writer left.
async::Task<void> mirror_engine_status(AppPtr app, SharedPtr shared, std::string computer_id,
                                       std::uint64_t engine_id,
                                       async::WatchReceiver<engine::AccountStatus> status);

}  // namespace tavrel::agent
