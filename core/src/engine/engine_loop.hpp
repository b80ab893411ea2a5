#pragma once

// The life of one account's engine: clear the spool folder, reconcile, then wait again and again
// on the revoked signal, the account's signal channel, the wake signal and three timers, and
// handle whichever comes first, one at a time, until the account is revoked, stopped or the
// agent quits.

#include <memory>
#include <utility>

#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "engine/engine.hpp"
#include "engine/engine_signal.hpp"

namespace tavrel::engine {

using SignalSender = async::Sender<EngineSignal>;
using SignalReceiver = async::Receiver<EngineSignal>;

// An account's signal channel (room for kSignalChannelCapacity signals).
inline std::pair<SignalSender, SignalReceiver> make_signal_channel() {
  return async::channel<EngineSignal>(kSignalChannelCapacity);
}

// Runs the loop to its end and returns true when it ended because the computer was removed from
// the account (the caller then hands the account over for removal). Before returning it lets go
// of its timers, the receiving end of the channel (later sends fail) and its hold on the engine.
//
// A realtime `Revoked` does not end the account by itself: the realtime channel is public, so
// anyone holding its key and topic can broadcast on it. It triggers a heartbeat, and only the
// backend's authenticated answer that the computer was removed ends the loop.
async::Task<bool> run_engine(std::shared_ptr<Engine> engine, SignalReceiver signals);

}  // namespace tavrel::engine
