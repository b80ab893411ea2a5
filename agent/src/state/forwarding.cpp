/*
 * Coroutines that carry signals from their sources into engine channels. Realtime signals go
 * straight to one engine's channel, while power events and printer refreshes pass through the
 * fan-out, which reaches the accounts holding a slot at that moment.
 */
#include "state/forwarding.hpp"

#include <vector>

namespace tavrel::agent {

using engine::EngineSignal;

async::Task<void> forward_realtime_events(async::Receiver<realtime::RealtimeSignal> realtime,
                                          engine::SignalSender signals) {
  for (;;) {
    auto signal = co_await realtime.recv();
    if (!signal) co_return;
    // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
    EngineSignal message{EngineSignal::Realtime{std::move(*signal)}};
    bool sent = co_await signals.send(std::move(message));
    if (!sent) co_return;
  }
}

async::Task<void> fan_out(SharedPtr shared, EngineSignal signal) {
  std::vector<engine::SignalSender> senders;
  {
    // The senders are copied so that the lock is released before the first co_await; a full
    // channel then delays this task without blocking other users of the shared state.
    auto state = shared->guarded.lock();
    for (const auto& slot : state->accounts) senders.push_back(slot.signals);
  }
  // Each engine gets its own copy, and a failed send is ignored so the remaining engines are still
  // served.
  for (auto& s : senders) (void)co_await s.send(signal);
}

async::Task<void> forward_power_events(async::Receiver<bool> power, SharedPtr shared) {
  for (;;) {
    auto resumed = co_await power.recv();
    if (!resumed) co_return;
    auto event = *resumed ? engine::PowerEvent::Resume : engine::PowerEvent::Suspend;
    EngineSignal power_signal{EngineSignal::Power{event}};
    co_await fan_out(shared, std::move(power_signal));
  }
}

async::Task<void> broadcast_refresh_printers(AppPtr, SharedPtr shared) {
  EngineSignal refresh{EngineSignal::RefreshPrinters{}};
  co_await fan_out(std::move(shared), std::move(refresh));
}

}  // namespace tavrel::agent
