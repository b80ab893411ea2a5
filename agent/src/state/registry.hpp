#pragma once

// The running accounts (one engine each) and the agent's own background tasks.

#include <cstdint>
#include <optional>
#include <string>

#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "async/watch.hpp"
#include "engine/engine.hpp"
#include "engine/engine_signal.hpp"
#include "json/json.hpp"
#include "realtime/realtime_signal.hpp"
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

// Moves each realtime signal, in order, into the engine's channel; ends when either side closes.
async::Task<void> forward_realtime_events(async::Receiver<realtime::RealtimeSignal> realtime,
                                          engine::SignalSender signals);

// Copies every status change into the slot of (`computer_id`, `engine_id`), if it still
// exists, and refreshes the status; ends when the engine's status has no writer left.
async::Task<void> mirror_engine_status(AppPtr app, SharedPtr shared, std::string computer_id,
                                       std::uint64_t engine_id,
                                       async::WatchReceiver<engine::AccountStatus> status);

// Every value of the power channel to every engine, one event after the other.
async::Task<void> forward_power_events(async::Receiver<bool> power, SharedPtr shared);

// Every update_check_period: the session of the first account, whose latest release becomes
// the update notice when it is newer than this agent (else the notice is withdrawn).
async::Task<void> check_for_updates(AppPtr app, SharedPtr shared);

// Sends `signal` to every running engine, in slot order, waiting while a channel is full.
async::Task<void> fan_out(SharedPtr shared, engine::EngineSignal signal);

async::Task<void> broadcast_refresh_printers(AppPtr app, SharedPtr shared);

// Tells every engine to shut down and ends the program with code 0 after the grace period,
// whatever the engines' channels do.
async::Task<void> shutdown_and_exit(AppPtr app, SharedPtr shared);

// The label of one member of a session reply: its "email", marked when "paused" is true; none
// for anything that is not an object with a string "email".
std::optional<std::string> member_label(const json::Json& member);

}  // namespace tavrel::agent
