#pragma once

// The engine of one account, made from what the account task has prepared before it.

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

#include "api/agent_api.hpp"
#include "api/records.hpp"
#include "engine/engine.hpp"
#include "engine/journal.hpp"
#include "printing/printer.hpp"

namespace tavrel::engine {

// `heartbeat_interval` is the session's period already kept within 20..600 seconds (see
// clamp_heartbeat_seconds), or 60 seconds when the session call failed; every other duration
// takes its production value. `blocking_pool` must outlive the engine and its job tasks.
inline std::shared_ptr<Engine> make_account_engine(std::chrono::seconds heartbeat_interval,
                                                   std::shared_ptr<AgentApi> api,
                                                   std::shared_ptr<PrintBackend> backend,
                                                   Journal journal, std::filesystem::path spool_dir,
                                                   DeviceInfo device_info,
                                                   boost::asio::thread_pool& blocking_pool) {
  EngineTimings timings;
  timings.heartbeat_interval = heartbeat_interval;
  return Engine::create(EngineParts{
      .spool_dir = std::move(spool_dir),
      .device_info = std::move(device_info),
      .api = std::move(api),
      .backend = std::move(backend),
      .journal = std::move(journal),
      .blocking_pool = &blocking_pool,
      .timings = timings,
  });
}

}  // namespace tavrel::engine
