#include "state/account_task.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "api/api_client.hpp"
#include "async/runtime.hpp"
#include "common/files.hpp"
#include "common/folder_trust.hpp"
#include "common/log.hpp"
#include "common/outside_id.hpp"
#include "engine/engine.hpp"
#include "engine/file_names.hpp"
#include "engine/journal/journal.hpp"
#include "host/versions.hpp"
#include "realtime/realtime.hpp"
#include "state/forwarding.hpp"
#include "state/member_label.hpp"
#include "state/registry.hpp"
#include "state/status.hpp"

namespace tavrel::agent {
namespace {

// Marks the engine task's end once the task and every holder of its engine have let go. A task
// that goes before its predecessor has ended (halted during the session call or the wait for
// it) hands that predecessor's end on with its own.
class LifeToken {
 public:
  LifeToken(std::shared_ptr<EngineDone> done, std::shared_ptr<EngineDone> predecessor)
      : done_(std::move(done)), predecessor_(std::move(predecessor)) {}
  ~LifeToken() {
    if (done_) done_->mark(std::move(predecessor_));
  }
  LifeToken(const LifeToken&) = delete;
  LifeToken& operator=(const LifeToken&) = delete;

  void predecessor_ended() { predecessor_.reset(); }

 private:
  std::shared_ptr<EngineDone> done_;
  std::shared_ptr<EngineDone> predecessor_;
};

// Deletes the engine, then lets go of the task's life token: the job tasks that outlive the
// loop hold the engine, so the engine's end is theirs too.
struct EngineDeleter {
  std::shared_ptr<LifeToken> token;
  void operator()(engine::Engine* e) {
    delete e;
    token.reset();
  }
};

std::optional<std::string> string_member(const json::Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A text accounts.json would keep: past its bound it is not taken (the stored one stays), with
// one WARN that gives its length.
std::optional<std::string> bounded_account_text(std::optional<std::string> text,
                                                std::string_view what) {
  if (!text || text->size() <= kMaxAccountTextBytes) return text;
  log::get(log::kState)
      ->warn("session: {}", outside_text_refused(what, text->size(), kMaxAccountTextBytes));
  return std::nullopt;
}

bool slot_matches(Shared& shared, const std::string& computer_id, std::uint64_t engine_id) {
  auto state = shared.guarded.lock();
  return find_slot(state->accounts, computer_id, engine_id) != state->accounts.end();
}

// The slot's members, e-mail and name from the session, under the main lock; whether the slot
// is still this engine's.
bool apply_session(Shared& shared, const std::string& computer_id, std::uint64_t engine_id,
                   SessionIdentity identity) {
  auto state = shared.guarded.lock();
  auto slot = find_slot(state->accounts, computer_id, engine_id);
  if (slot == state->accounts.end()) return false;
  slot->members = std::move(identity.members);
  if (identity.email) slot->registration.account_email = std::move(identity.email);
  if (identity.computer_name) slot->registration.computer_name = std::move(*identity.computer_name);
  return true;
}

// The slot's record as it stands, written to the account file. Runs on the blocking pool: the
// store's lock may be held for long by a pairing's credential-store call. The main lock is taken
// only briefly inside the store's, so a slot replaced or removed meanwhile writes nothing.
void store_session_record(Shared& shared, const std::string& computer_id, std::uint64_t engine_id) {
  AccountsTransaction tx(shared.store);
  std::optional<Registration> record;
  {
    auto state = shared.guarded.lock();
    auto slot = find_slot(state->accounts, computer_id, engine_id);
    if (slot != state->accounts.end()) record = slot->registration;
  }
  if (record) (void)tx.update(*record);
}

async::Task<void> write_session_record(AppPtr app, SharedPtr shared, std::string computer_id,
                                       std::uint64_t engine_id) {
  auto write = [&] { store_session_record(*shared, computer_id, engine_id); };
  (void)co_await async::run_blocking(app->runtime().blocking_pool(), std::move(write));
}

}  // namespace

std::uint64_t heartbeat_seconds_for(const api::SessionInfo* session) {
  if (session == nullptr) return 60;
  return static_cast<std::uint64_t>(
      engine::clamp_heartbeat_seconds(session->heartbeat_seconds).count());
}

SessionIdentity session_identity(const api::SessionInfo& session) {
  SessionIdentity id;
  id.email = bounded_account_text(string_member(session.account, "email"), "account e-mail");
  id.computer_name = bounded_account_text(string_member(session.computer, "name"), "computer name");
  for (const auto& m : session.members) {
    if (auto label = member_label(m)) id.members.push_back(std::move(*label));
  }
  return id;
}

async::Task<void> run_account(AppPtr app, SharedPtr shared, Registration registration,
                              std::uint64_t engine_id, engine::SignalReceiver signals,
                              engine::SignalSender self, EngineLife life) {
  auto token = std::make_shared<LifeToken>(std::move(life.done), life.predecessor);
  const std::string computer_id = registration.computer_id;
  const AgentTimings& timings = shared->timings;

  auto api = std::make_shared<api::ApiClient>(
      api::ApiClient::create(shared->config, std::nullopt, timings.api)
          .with_token(registration.device_token));

  // The session reply settles the realtime settings, the heartbeat period, the update notice
  // and the account's names. A halt (the account paired again or unpaired) ends the task at
  // once rather than after the request's time limit.
  auto session_call = api->session();
  auto answered = co_await async::until_set(life.halt, std::move(session_call));
  if (!answered) co_return;
  auto session = std::move(*answered);
  if (!session && session.error().is_revoked()) {
    auto handover = on_account_revoked(shared, app, computer_id, engine_id);
    co_await std::move(handover);
    co_return;
  }
  api::RealtimeConfig realtime = registration.realtime;
  std::uint64_t heartbeat = heartbeat_seconds_for(session ? &*session : nullptr);
  if (session) {
    realtime = session->realtime;
    std::optional<api::Release> release = session->latest_release;
    if (release && !is_newer_version(release->version)) release.reset();
    set_update(shared, app, std::move(release));
    if (apply_session(*shared, computer_id, engine_id, session_identity(*session))) {
      // Not waited for: a pairing holding the store must not hold this account's start.
      app->runtime().spawn(write_session_record(app, shared, computer_id, engine_id));
    }
  }

  std::shared_ptr<printing::PrintBackend> backend = shared->make_print_backend();

  // The engine it replaces must be wholly gone (loop and job tasks) before this one reads the
  // journal: two engines of one computer would rewrite one journal and could print a job twice.
  // The predecessor's halt was set when this engine took its slot or when its own slot was
  // removed, so its loop and job tasks are ending already.
  // Halted meanwhile, this task ends at once; its token hands the predecessor's end on.
  if (life.predecessor) {
    auto predecessor_end = life.predecessor->wait();
    if (!co_await async::until_set(life.halt, std::move(predecessor_end))) co_return;
    token->predecessor_ended();
    life.predecessor.reset();
  }
  // Read and made before the slot is checked, so that nothing waits between that check and the
  // start.
  auto& pool = app->runtime().blocking_pool();
  const std::filesystem::path journal_file = engine::journal_path(shared->data_dir, computer_id);
  auto loaded = co_await engine::load_journal(pool, journal_file);
  if (!loaded) {
    log::get(log::kState)->error("journal: {}", loaded.error().chain());
    co_return;
  }
  std::filesystem::path spool_dir = shared->spool_dir / sanitize_id(computer_id);
  auto make_spool_dir = [spool_dir] { return ensure_owned_private_dir(spool_dir); };
  if (Status made = co_await async::run_blocking(pool, std::move(make_spool_dir)); !made) {
    log::get(log::kState)->error("temp area: {}", made.error().chain());
    co_return;
  }
  if (!slot_matches(*shared, computer_id, engine_id)) co_return;  // unpaired or replaced since

  engine::Journal journal = std::move(loaded).value();

  engine::EngineTimings engine_timings = timings.engine;
  engine_timings.heartbeat_interval = timings.heartbeat_unit * static_cast<std::int64_t>(heartbeat);
  engine::EngineParts parts{.spool_dir = std::move(spool_dir),
                            .device_info = shared->device_info,
                            .api = api,
                            .backend = std::move(backend),
                            .journal = std::move(journal),
                            .blocking_pool = &pool,
                            .timings = engine_timings,
                            .halt = life.halt};
  std::shared_ptr<engine::Engine> engine(new engine::Engine(std::move(parts)),
                                         EngineDeleter{token});

  // The listener's events reach the engine through a forwarder; the mirror copies the
  // engine's status into the account's slot. All three run on this task's worker, with the
  // engine and its jobs, so that a broadcast reaches the engine without waking another thread.
  auto [realtime_tx, realtime_rx] = async::channel<realtime::RealtimeSignal>(32);
  const async::Executor here = co_await boost::asio::this_coro::executor;
  async::spawn_on(
      here, realtime::run_realtime(std::move(realtime), std::move(realtime_tx), timings.realtime));
  async::spawn_on(here, forward_realtime_events(std::move(realtime_rx), self));
  async::spawn_on(
      here, mirror_engine_status(app, shared, computer_id, engine_id, engine->subscribe_status()));

  // The page and the tray list the account before its engine reports anything.
  refresh_status(shared, app);

  // A revocation is handed over only once the loop has let go of the engine.
  bool revoked = co_await shared->engine_loop(std::move(engine), std::move(signals));
  if (revoked) {
    auto handover = on_account_revoked(shared, app, computer_id, engine_id);
    co_await std::move(handover);
  }
}

}  // namespace tavrel::agent
