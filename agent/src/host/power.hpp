#pragma once

// Suspend and resume of the computer, as values on the agent's power channel: false before the
// computer sleeps, true after it woke up. Here they come from logind's PrepareForSleep signal on
// the system bus (the bus that DBUS_SYSTEM_BUS_ADDRESS names, else the standard one); without a
// bus or logind nothing arrives.

#include <memory>
#include <optional>

#include "async/channel.hpp"

namespace tavrel::agent {

// What the power callback does with logind's argument (true: going to sleep).
bool power_value_for_prepare_for_sleep(bool going_to_sleep);

// Connects and listens on its own thread while it lives. Only signals sent by the owner of the name
// "org.freedesktop.login1" count; values are offered without waiting and dropped once nobody
// receives them.
class PowerWatch {
 public:
  static std::unique_ptr<PowerWatch> start(async::Sender<bool> tx);
  ~PowerWatch();
  PowerWatch(const PowerWatch&) = delete;
  PowerWatch& operator=(const PowerWatch&) = delete;

  // True once the watch is subscribed on a bus, false when there is none (nothing will arrive);
  // none while it is still connecting.
  std::optional<bool> listening() const;

  struct State;

 private:
  explicit PowerWatch(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Called once by the setup step: the first call keeps the sending end for the rest of the
// process and starts listening; a later call drops its sending end and starts nothing.
void register_power_events(async::Sender<bool> tx);

}  // namespace tavrel::agent
