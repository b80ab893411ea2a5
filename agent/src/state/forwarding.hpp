#pragma once

// Moving signals to the engines: the realtime and power forwarders and the fan-out to every
// running engine.

#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "engine/engine_signal.hpp"
#include "realtime/protocol/realtime_signal.hpp"
#include "state/shared.hpp"

namespace tavrel::agent {

// Moves each realtime signal, in order, into the engine's channel; ends when either side closes.
async::Task<void> forward_realtime_events(async::Receiver<realtime::RealtimeSignal> realtime,
                                          engine::SignalSender signals);

// Every value of the power channel to every engine, one event after the other.
async::Task<void> forward_power_events(async::Receiver<bool> power, SharedPtr shared);

// Sends `signal` to every running engine, in slot order, waiting while a channel is full.
async::Task<void> fan_out(SharedPtr shared, engine::EngineSignal signal);

async::Task<void> broadcast_refresh_printers(AppPtr app, SharedPtr shared);

}  // namespace tavrel::agent
