#include "state/unpair.hpp"

#include "api/pairing.hpp"
#include "state/registry.hpp"
#include "state/status.hpp"

namespace tavrel::agent {

async::Task<void> unpair(AppPtr app, SharedPtr shared, std::string computer_id) {
  std::optional<std::string> token;
  std::optional<engine::SignalSender> signals;
  std::shared_ptr<async::Latch> halt;
  std::uint64_t engine_id = 0;
  {
    auto state = shared->guarded.lock();
    for (const auto& slot : state->accounts) {
      if (slot.registration.computer_id == computer_id) {
        token = slot.registration.device_token;
        signals = slot.signals;
        halt = slot.halt;
        engine_id = slot.engine_id;
        break;
      }
    }
  }
  if (!token) {
    refresh_status(shared, app);
    co_return;
  }

  {
    const auto client = api::ApiClient::create(shared->config, std::nullopt, shared->timings.api)
                            .with_token(*token);
    (void)co_await tavrel::api::unpair(client, *token);
  }
  // The halt ends the engine's loop and its job tasks where they wait (a job keeps its journal
  // phase for a later pairing of this computer); the Stop then finds the channel closed or
  // room in it, so it cannot hang.
  halt->set();
  // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
  engine::EngineSignal stop{engine::EngineSignal::Stop{}};
  (void)co_await signals->send(std::move(stop));
  // Only the account this unpair started from goes: the computer may have been paired again
  // while the call was under way, and that pairing's stored account and slot stay.
  auto remove = [&] { (void)remove_account_paired_with(shared->store, computer_id, *token); };
  (void)co_await async::run_blocking(app->runtime().blocking_pool(), std::move(remove));
  {
    std::optional<AccountSlot> gone;  // its channel handle goes after the lock
    auto state = shared->guarded.lock();
    auto& slots = state->accounts;
    auto it = find_slot(slots, computer_id, engine_id);
    if (it != slots.end()) {
      gone.emplace(std::move(*it));
      slots.erase(it);
    }
    state.unlock();
  }
  signals.reset();
  refresh_status(shared, app);
}

}  // namespace tavrel::agent
