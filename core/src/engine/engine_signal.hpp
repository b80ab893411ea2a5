#pragma once

// The messages of an account's signal channel into its engine.

#include <cstddef>
#include <variant>

#include "realtime/protocol/realtime_signal.hpp"

namespace tavrel::engine {

enum class PowerEvent {
  Suspend,  // the computer is about to sleep
  Resume,   // the computer has woken up
};

struct EngineSignal {
  struct Realtime {
    realtime::RealtimeSignal signal;
  };
  struct Power {
    PowerEvent event;
  };
  struct Shutdown {};
  struct Stop {};
  struct RefreshPrinters {};
  using Value = std::variant<Realtime, Power, Shutdown, Stop, RefreshPrinters>;

  Value value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
};

// The signal channel of an account holds this many signals; senders wait while it is full.
inline constexpr std::size_t kSignalChannelCapacity = 64;

}  // namespace tavrel::engine
