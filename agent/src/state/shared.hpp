#pragma once

// The one record through which the agent's tasks, the interface's commands, the tray and the
// status refresh see each other. Built once by the setup step and kept for the whole process.
//
// Locks: `pending`, `guarded`, `tray`, `power_rx` and `code_session` are independent plain
// mutexes. Code holds at most one of them at a time and never across a co_await: lock, copy out
// what is needed (a token, the senders), unlock, then do network or channel work. The account
// store has its own lock, held across file writes and credential-store calls on the blocking
// pool: it is never taken while `guarded` is held (`guarded` may be taken briefly under it), so
// nothing that waits for `guarded` (the window's main thread) ever waits on that I/O.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "api/backend_config.hpp"
#include "api/pairing.hpp"
#include "api/records.hpp"
#include "async/channel.hpp"
#include "async/latch.hpp"
#include "async/notify.hpp"
#include "common/mutex.hpp"
#include "engine/engine.hpp"
#include "engine/engine_loop.hpp"
#include "host/account_store.hpp"
#include "printing/printer.hpp"
#include "realtime/realtime.hpp"
#include "state/app_handle.hpp"

namespace tavrel::agent {

using AppPtr = std::shared_ptr<AppHandle>;

// The QR pairing shown in the window. `poll_secret` is a secret: never logged or shown.
struct ReversePairing {
  std::string code;
  std::string qr_svg;
  std::string expires_at;
  std::string poll_secret;
  friend bool operator==(const ReversePairing&, const ReversePairing&) = default;
};

// The end of one engine task: marked once the task and everything that holds its engine (loop,
// job tasks) are gone. A task that ends before the engine it was waiting for (halted by the next
// pairing or an unpair) hands that end on: it counts as ended only once its predecessor has, so
// an engine that waits for it never starts beside one still working on the journal, however
// many pairings came in between.
class EngineDone {
 public:
  // `predecessor`: the end this task was still waiting for, none when it has ended.
  void mark(std::shared_ptr<EngineDone> predecessor = nullptr);
  bool is_done() const;
  async::Task<void> wait();

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  // Dropped once it has ended, so a run of pairings keeps no chain of ended engines.
  mutable std::shared_ptr<EngineDone> predecessor_;
  async::NotifyAll changed_;
};

// One running account.
struct AccountSlot {
  AccountSlot(Registration r, engine::SignalSender s, std::uint64_t id,
              std::shared_ptr<EngineDone> d,
              std::shared_ptr<async::Latch> h = std::make_shared<async::Latch>())
      : registration(std::move(r)),
        signals(std::move(s)),
        engine_id(id),
        done(std::move(d)),
        halt(std::move(h)) {}

  Registration registration;  // with its device token, in memory only
  engine::SignalSender signals;
  engine::AccountStatus status;
  std::vector<std::string> members;
  std::uint64_t engine_id = 0;
  // Marked when this slot's engine has wholly ended.
  std::shared_ptr<EngineDone> done;
  // Set when the account stops for good (slot replaced or unpaired): the engine task and its
  // job tasks end their waits at once, whatever they are doing.
  std::shared_ptr<async::Latch> halt;
};

struct SharedState {
  std::vector<AccountSlot> accounts;  // at most one per computer id, in order of creation
  std::optional<api::Release> update;
  // The release whose notice this process has shown (or is about to): each version's notice
  // goes out once however many accounts report it.
  std::optional<std::string> announced;
  std::optional<ReversePairing> reverse;
  std::optional<std::string> notice;
  std::uint64_t next_engine_id = 0;  // the last id handed out; the first engine gets 1
  // Per computer id, the end of the last engine started for it, kept after its slot is gone
  // (unpaired, revoked) until that engine has ended: the next engine of that computer waits for
  // it before it touches the journal, so two engines never work on one journal.
  std::map<std::string, std::shared_ptr<EngineDone>, std::less<>> last_engine;
};

// Every wait of the agent's own tasks, and the unit of the session's heartbeat seconds; tests
// shorten them.
struct AgentTimings {
  std::chrono::steady_clock::duration update_check_period = std::chrono::seconds(21600);
  std::chrono::steady_clock::duration shutdown_grace = std::chrono::milliseconds(1500);
  // Between QR collection polls.
  std::chrono::steady_clock::duration qr_poll_period = std::chrono::seconds(3);
  // One of the session's seconds.
  std::chrono::steady_clock::duration heartbeat_unit = std::chrono::seconds(1);
  engine::EngineTimings engine;  // its heartbeat_interval is set from the session
  realtime::RealtimeTimings realtime;
  api::ApiClientOptions api;
};

// The printer back end of one account's engine.
using PrintBackendFactory = std::function<std::shared_ptr<printing::PrintBackend>()>;
// The engine loop (the print engine's own, unless a test puts another in).
using EngineLoop =
    std::function<async::Task<bool>(std::shared_ptr<engine::Engine>, engine::SignalReceiver)>;

struct SharedParts {
  std::filesystem::path data_dir;
  std::filesystem::path spool_dir;
  api::BackendConfig config;
  api::DeviceInfo device_info;
  AccountStore store;
  std::optional<std::filesystem::path> pdfium_dir;
  std::vector<Registration> pending;  // loaded accounts with their tokens
  AgentTimings timings;
  PrintBackendFactory make_print_backend;  // none: this platform's back end
  EngineLoop engine_loop;                  // none: the print engine's loop
};

struct Shared {
  explicit Shared(SharedParts parts);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const std::filesystem::path data_dir;
  const std::filesystem::path spool_dir;
  const api::BackendConfig config;
  const api::DeviceInfo device_info;
  const AccountStore store;
  const std::optional<std::filesystem::path> pdfium_dir;
  const AgentTimings timings;
  const PrintBackendFactory make_print_backend;
  const EngineLoop engine_loop;

  Mutex<std::vector<Registration>> pending;
  Mutex<SharedState> guarded;
  Mutex<std::optional<TrayHandles>> tray;
  // false before suspend, true after resume; unbounded.
  async::Sender<bool> power_tx;
  Mutex<std::optional<async::Receiver<bool>>> power_rx;
  Mutex<std::optional<api::PairingSession>> code_session;

 private:
  Shared(SharedParts parts, std::pair<async::Sender<bool>, async::Receiver<bool>> power);
};

using SharedPtr = std::shared_ptr<Shared>;

SharedPtr make_shared_state(SharedParts parts);

// Releases the handles held before and keeps the new ones.
void set_tray_handles(Shared& shared, TrayHandles handles);

}  // namespace tavrel::agent
