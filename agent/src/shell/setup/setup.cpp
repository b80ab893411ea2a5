/*
 * Brings the agent up on the main thread and gives the shell the two closures through which it
 * runs the setup and passes on commands. The data folder is locked first, then the shared state is
 * built, and the tray, the power events and the agent's own work are started on top of it. Both
 * closures use the same AgentState, so commands are refused until setup has filled it. A folder
 * held by another process is a normal end with status 0, not an error.
 */
#include "shell/setup/setup.hpp"

#include "common/log.hpp"
#include "host/folders.hpp"
#include "host/power.hpp"
#include "shell/gtk/tray_indicator.hpp"
#include "shell/setup/setup_steps.hpp"
#include "shell/setup/test_hook.hpp"
#include "state/commands.hpp"
#include "state/forwarding.hpp"
#include "state/registry.hpp"
#include "state/shared_parts.hpp"
#include "state/shutdown.hpp"
#include "state/snapshot.hpp"

namespace tavrel::shell {

namespace {

// How long a start that finds the data folder taken waits for the holder to answer.
constexpr auto kHolderAnswerLimit = std::chrono::seconds(5);

}  // namespace

Result<bool> take_data_folder(const std::filesystem::path& data_dir,
                              std::function<void()> show_window, AgentState& state) {
  // Three outcomes: an error ends the start, false means another process holds the lock, and true
  // means the lock now lives in state.
  auto taken = InstanceLock::acquire(data_folder_lock_path(data_dir), state.data_lock);
  if (!taken) return Fail(taken.error());
  const auto socket = data_folder_socket_path(data_dir);
  auto logger = log::get("tavrel_agent::shell");
  if (!*taken) {
    if (Status shown = signal_running_instance(socket, kHolderAnswerLimit); shown) {
      logger->info("another Tavrel runs on the data folder {}; its window is shown",
                   data_dir.string());
    } else {
      logger->info("another Tavrel runs on the data folder {}; its window could not be shown: {}",
                   data_dir.string(), shown.error().message());
    }
    return false;
  }
  auto signal = InstanceSignal::listen(socket, std::move(show_window));
  if (signal) {
    state.data_signal = std::move(signal).value();
  } else {
    // The lock is already held at this point, so a missing socket costs only the wake-up by a
    // second start and the setup goes on.
    logger->warn("no second-start socket in the data folder: {}", signal.error().message());
  }
  return true;
}

Status setup(bool start_hidden, GtkShell& shell, AgentState& state) {
  auto folders = agent::resolve_folders();
  if (!folders) return Fail(folders.error());
  auto taken = take_data_folder(
      folders->data_dir, [&shell] { shell.show_main_window(); }, state);
  if (!taken) return Fail(taken.error());
  if (!*taken) {
    shell.exit(0);
    return {};
  }
  auto parts = agent::prepare_shared_parts(*folders);
  if (!parts) return Fail(parts.error());
  // Copied here because parts is moved into the shared state below, while the first-run step still
  // needs the path.
  const std::filesystem::path data_dir = parts->data_dir;

  // The shell lives for the whole process; the agent holds it through its own interface.
  state.app = agent::AppPtr(&shell, [](agent::AppHandle*) {});
  state.shared = agent::make_shared_state(std::move(*parts));
  const agent::SharedPtr shared = state.shared;
  const agent::AppPtr app = state.app;

  start_at_login_on_first_run(data_dir, shell.autostart());
  shell.reload_autostart();

  TrayActions actions;
  actions.show_window = [app] { app->show_main_window(); };
  actions.refresh_printers = [app, shared] {
    app->runtime().spawn(agent::broadcast_refresh_printers(app, shared));
  };
  actions.quit = [app, shared] { app->runtime().spawn(agent::shutdown_and_exit(app, shared)); };
  // Returns a copy made while guard holds the lock, so the caller can use the link after the lock
  // is released.
  actions.download_url = [shared]() -> std::optional<std::string> {
    auto guard = shared->guarded.lock();
    if (!guard->update) return std::nullopt;
    return guard->update->download_url;
  };
  actions.open_url = [](const std::string& url) { (void)open_with_default_handler(url); };
  auto tray = build_tray(std::move(actions));
  if (!tray) return Fail(tray.error());
  agent::set_tray_handles(*shared, std::move(*tray));

  agent::register_power_events(shared->power_tx);
  agent::start_agent(shared, app);
  start_test_hook(shared, app);

  // A hidden start stays hidden only when an account exists; with none, the window is shown even
  // if start_hidden is true.
  if (!(start_hidden && agent::has_accounts(*shared))) app->show_main_window();
  return {};
}

// The closures hold the shared pointer by value, so the state lives at least as long as either of
// them.
AgentRegistration agent_registration(const std::shared_ptr<AgentState>& state) {
  AgentRegistration r;
  r.invoke = [state](const std::string& cmd, const std::optional<json::Json>& args,
                     CommandReply reply) {
    // Commands come through the event loop, which the setup step holds until it is done.
    if (!state->shared) return false;
    return agent::invoke_handler(state->shared, state->app, cmd, args, std::move(reply));
  };
  r.setup = [state](bool start_hidden, GtkShell& shell) {
    return setup(start_hidden, shell, *state);
  };
  if (auto delay = test_release_delay()) r.release_after = *delay;
  return r;
}

}  // namespace tavrel::shell
