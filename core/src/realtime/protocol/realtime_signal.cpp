/*
 * Maps a signal's kind to fixed text; only a cancel adds data, so one with an empty job id prints
 * as "Cancel()".
 */
#include "realtime/protocol/realtime_signal.hpp"

namespace tavrel::realtime {

std::string to_string(const RealtimeSignal& signal) {
  switch (signal.kind) {
    case RealtimeSignal::Kind::Connected:
      return "Connected";
    case RealtimeSignal::Kind::Disconnected:
      return "Disconnected";
    case RealtimeSignal::Kind::Jobs:
      return "Jobs";
    case RealtimeSignal::Kind::Cancel:
      return "Cancel(" + signal.job_id + ")";
    case RealtimeSignal::Kind::Revoked:
      return "Revoked";
  }
  // Reached only when `kind` holds no named enumerator.
  return "?";
}

}  // namespace tavrel::realtime
