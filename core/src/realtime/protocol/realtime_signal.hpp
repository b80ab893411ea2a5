#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tavrel::realtime {

// What an account's realtime listener tells its engine. Only `Cancel` carries data.
struct RealtimeSignal {
  enum class Kind {
    Connected,     // the server confirmed the channel join (at most once per connection)
    Disconnected,  // a connection attempt ended, whatever its cause (once after every attempt)
    Jobs,          // jobs wait for this computer
    Cancel,        // the job `job_id` was cancelled
    Revoked,       // the computer was removed from the account
  };

  Kind kind = Kind::Disconnected;
  std::string job_id;  // Cancel only: exactly as the server sent it, possibly empty

  static RealtimeSignal connected() { return {Kind::Connected, {}}; }
  static RealtimeSignal disconnected() { return {Kind::Disconnected, {}}; }
  static RealtimeSignal jobs() { return {Kind::Jobs, {}}; }
  static RealtimeSignal cancel(std::string job_id) { return {Kind::Cancel, std::move(job_id)}; }
  static RealtimeSignal revoked() { return {Kind::Revoked, {}}; }

  friend bool operator==(const RealtimeSignal&, const RealtimeSignal&) = default;
};

// "Connected", "Disconnected", "Jobs", "Cancel(<id>)", "Revoked": for logs and test output.
std::string to_string(const RealtimeSignal& signal);

}  // namespace tavrel::realtime
