#include "state/registry.hpp"

#include <algorithm>
#include <vector>

#include "api/api_client.hpp"
#include "host/versions.hpp"
#include "i18n/translate.hpp"
#include "state/account_task.hpp"
#include "state/forwarding.hpp"
#include "state/status.hpp"
#include "state/update_check.hpp"

namespace tavrel::agent {

using engine::EngineSignal;

void start_agent(const SharedPtr& shared, const AppPtr& app) {
  auto& rt = app->runtime();
  std::optional<async::Receiver<bool>> power;
  {
    auto rx = shared->power_rx.lock();
    power.swap(*rx);
  }
  if (power) rt.spawn(forward_power_events(std::move(*power), shared));

  std::vector<Registration> accounts;
  {
    auto pending = shared->pending.lock();
    accounts.swap(*pending);
  }
  for (auto& registration : accounts) start_engine(shared, app, std::move(registration));
  if (accounts.empty()) refresh_status(shared, app);

  rt.spawn(check_for_updates(app, shared));
}

void start_engine(const SharedPtr& shared, const AppPtr& app, Registration registration) {
  auto [tx, rx] = engine::make_signal_channel();
  auto done = std::make_shared<EngineDone>();
  auto halt = std::make_shared<async::Latch>();
  std::shared_ptr<EngineDone> predecessor;
  std::optional<engine::SignalSender> replaced;  // told to stop after the lock
  std::uint64_t engine_id = 0;
  {
    std::optional<AccountSlot> old;  // released after the lock
    auto state = shared->guarded.lock();
    engine_id = ++state->next_engine_id;
    AccountSlot slot(registration, tx, engine_id, done, halt);
    // The engine that served this computer last, whether its slot is replaced now or was
    // removed before (unpaired, revoked): this one waits for its end, which comes only after the
    // end of every engine before it. Ended ones are forgotten.
    std::erase_if(state->last_engine, [](const auto& kv) { return kv.second->is_done(); });
    if (auto last = state->last_engine.find(registration.computer_id);
        last != state->last_engine.end()) {
      predecessor = std::move(last->second);
      last->second = done;
    } else {
      state->last_engine.emplace(registration.computer_id, done);
    }
    auto& slots = state->accounts;
    auto it = std::find_if(slots.begin(), slots.end(), [&](const AccountSlot& s) {
      return s.registration.computer_id == registration.computer_id;
    });
    if (it != slots.end()) {
      old.emplace(std::move(*it));
      *it = std::move(slot);
      // The halt ends the old engine's loop and job tasks wherever they wait, so the new one
      // can start within moments. The Stop is still offered; one that finds no room gets a
      // waiting send below, which ends when the old loop lets go of its channel.
      old->halt->set();
      if (old->signals.try_send(EngineSignal{EngineSignal::Stop{}}) == async::TrySend::Full) {
        replaced.emplace(old->signals);
      }
    } else {
      slots.push_back(std::move(slot));
    }
    state.unlock();
  }
  auto& rt = app->runtime();
  if (replaced) {
    rt.spawn([](engine::SignalSender s) -> async::Task<void> {
      EngineSignal stop{EngineSignal::Stop{}};
      (void)co_await s.send(std::move(stop));
    }(std::move(*replaced)));
  }
  EngineLife life{std::move(done), std::move(predecessor), std::move(halt)};
  rt.spawn(run_account(app, shared, std::move(registration), engine_id, std::move(rx),
                       std::move(tx), std::move(life)));
}

std::vector<AccountSlot>::iterator find_slot(std::vector<AccountSlot>& accounts,
                                             std::string_view computer_id,
                                             std::uint64_t engine_id) {
  return std::find_if(accounts.begin(), accounts.end(), [&](const AccountSlot& slot) {
    return slot.registration.computer_id == computer_id && slot.engine_id == engine_id;
  });
}

async::Task<void> mirror_engine_status(AppPtr app, SharedPtr shared, std::string computer_id,
                                       std::uint64_t engine_id,
                                       async::WatchReceiver<engine::AccountStatus> status) {
  bool refreshed = false;  // the first change always refreshes: it ends "starting"
  while (co_await status.changed()) {
    engine::AccountStatus copy = status.borrow_and_mark();
    {
      std::optional<engine::AccountStatus> dropped;  // released after the lock
      auto state = shared->guarded.lock();
      bool same = false;
      auto slot = find_slot(state->accounts, computer_id, engine_id);
      if (slot != state->accounts.end()) {
        // Each printer check and heartbeat publishes, mostly the same status again: that one
        // changes nothing the tray or the page shows, and the idle program stays asleep.
        same = slot->status == copy;
        slot->status = std::move(copy);
      } else {
        dropped.emplace(std::move(copy));
      }
      state.unlock();
      if (same && refreshed) continue;
    }
    refreshed = true;
    refresh_status(shared, app);
  }
}
}  // namespace tavrel::agent
