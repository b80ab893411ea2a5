#include "state/status.hpp"

#include <mutex>

#include "api/platform.hpp"
#include "async/runtime.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/outside_id.hpp"
#include "i18n/translate.hpp"
#include "release/build_note.hpp"
#include "state/registry.hpp"
#include "state/snapshot.hpp"
#include "state/status_line.hpp"

namespace tavrel::agent {

namespace {

constexpr const char* kProduct = "Tavrel";
constexpr const char* kNotifiedVersionFile = "notified_version";
// What the version file is read up to.
constexpr std::size_t kNotifiedVersionMaxBytes = 1024;
// A release's version from the service goes into that file and onto the tray. A semantic
// version is a few numbers with a short label; one far longer is no release of ours, and one
// past the file's reader would be announced again at every start.
constexpr std::size_t kMaxReleaseVersionBytes = 64;
static_assert(kMaxReleaseVersionBytes <= kNotifiedVersionMaxBytes,
              "a stored version must read back");

// Refreshes may run on several threads at once. Each takes its number and its snapshot under
// this lock, so a higher number always means a newer snapshot; the tray and the window drop a
// call whose number is below one they applied (a refresh made on the main thread is applied at
// once, one made elsewhere is queued for it). Lock order: this, then `guarded` or `tray` (one at
// a time); nothing takes it while holding either, and nothing holds it across a wait.
struct RefreshOrder {
  std::mutex mu;
  std::uint64_t last = 0;
};

RefreshOrder& refresh_order() {
  static RefreshOrder order;
  return order;
}

// The notice of a new version, once per data folder across restarts: the version last
// announced is kept in "notified_version". Both file steps run on the blocking pool; a file that
// is not a regular one (a link, a FIFO) counts as none and is replaced.
async::Task<void> announce_release(SharedPtr shared, AppPtr app, std::string version) {
  const std::filesystem::path file = shared->data_dir / kNotifiedVersionFile;
  auto& pool = app->runtime().blocking_pool();
  // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
  auto read = [file] { return read_whole(file, kNotifiedVersionMaxBytes); };
  auto seen = co_await async::run_blocking(pool, std::move(read));
  if (seen.ok() && *seen == version) co_return;
  (void)app->notify(kProduct, i18n::translate("Tavrel Agent'ın yeni sürümü hazır."));
  auto write = [file, version] { return write_atomic(file, version); };
  Status written = co_await async::run_blocking(pool, std::move(write));
  if (!written.ok()) {
    log::get(log::kState)->warn("{}: {}", kNotifiedVersionFile, written.error().chain());
  }
}

}  // namespace

void refresh_status(const SharedPtr& shared, const AppPtr& app) {
  RefreshOrder& order = refresh_order();
  std::lock_guard lock(order.mu);
  const std::uint64_t sequence = ++order.last;
  const StateSnapshot snapshot = build_snapshot(*shared, *app);
  const std::string line = status_line(snapshot);
  {
    auto tray = shared->tray.lock();
    if (tray->has_value()) {
      const TrayHandles& handles = **tray;
      if (handles.status_item) (void)handles.status_item->set_text(line, sequence);
      if (handles.icon) {
        (void)handles.icon->set_tooltip(tray_tooltip(line), sequence);
        (void)handles.icon->set_picture(tray_picture(snapshot), sequence);
      }
    }
  }
  (void)app->emit_state(sequence, write_snapshot(snapshot));
}

void set_update(const SharedPtr& shared, const AppPtr& app, std::optional<api::Release> release) {
  if (release && release->version.size() > kMaxReleaseVersionBytes) {
    // Taken as a version that does not parse: no notice, and none shown before stays.
    log::get(log::kState)
        ->warn("session: {}", outside_text_refused("release version", release->version.size(),
                                                   kMaxReleaseVersionBytes));
    release.reset();
  }
  std::optional<std::string> announce;
  {
    // Numbered like the refreshes: two notices from two engines land in the order they were set.
    RefreshOrder& order = refresh_order();
    std::lock_guard lock(order.mu);
    const std::uint64_t sequence = ++order.last;
    {
      auto state = shared->guarded.lock();
      state->update = release;
      if (release && state->announced != release->version) {
        state->announced = release->version;
        announce = release->version;
      }
    }
    auto tray = shared->tray.lock();
    if (tray->has_value() && (*tray)->update_item) {
      const auto& item = (*tray)->update_item;
      if (release) {
        (void)item->set_enabled(true, sequence);
        (void)item->set_text(i18n::translate_with("Yeni sürüm hazır ({version}) – İndir",
                                                  {{"version", release->version}}),
                             sequence);
      } else {
        (void)item->set_enabled(false, sequence);
        (void)item->set_text(release::version_item_text(api::kAgentVersion), sequence);
      }
    }
  }
  if (announce) app->runtime().spawn(announce_release(shared, app, std::move(*announce)));
}

async::Task<void> on_account_revoked(SharedPtr shared, AppPtr app, std::string computer_id,
                                     std::uint64_t engine_id) {
  std::optional<Registration> removed;
  bool others_remain = false;
  {
    std::optional<AccountSlot> gone;  // its channel handle goes after the lock
    auto state = shared->guarded.lock();
    auto& slots = state->accounts;
    auto it = find_slot(slots, computer_id, engine_id);
    if (it != slots.end()) {
      removed = it->registration;
      gone.emplace(std::move(*it));
      slots.erase(it);
    }
    others_remain = !slots.empty();
    state.unlock();
  }
  // A revocation reported by an engine that has since been replaced changes nothing.
  if (!removed) co_return;

  // A pairing of this computer made since keeps its stored account.
  auto remove = [&] {
    (void)remove_account_paired_with(shared->store, computer_id, removed->device_token);
  };
  (void)co_await async::run_blocking(app->runtime().blocking_pool(), std::move(remove));

  std::string notice;
  std::string body;
  if (others_remain) {
    const std::string label = removed->account_email && !removed->account_email->empty()
                                  ? *removed->account_email
                                  : removed->computer_name;
    notice = i18n::translate_with(
        "{account} hesabı bu bilgisayardan kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.",
        {{"account", label}});
    body =
        i18n::translate_with("{account} hesabı bu bilgisayardan kaldırıldı.", {{"account", label}});
  } else {
    notice = i18n::translate(
        "Bu bilgisayar Tavrel hesabından kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.");
    body = i18n::translate("Bu bilgisayar Tavrel hesabından kaldırıldı.");
  }
  shared->guarded.lock()->notice = notice;
  (void)app->notify(kProduct, body);
  app->show_main_window();
  refresh_status(shared, app);
}

}  // namespace tavrel::agent
