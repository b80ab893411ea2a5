#include <gio/gio.h>

#include <mutex>
#include <thread>

#include "host/power.hpp"

namespace tavrel::agent {

bool power_value_for_prepare_for_sleep(bool going_to_sleep) {
  return !going_to_sleep;
}

struct PowerWatch::State {
  explicit State(async::Sender<bool> s) : tx(std::move(s)) {}

  async::Sender<bool> tx;
  std::thread thread;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // Ends a connection attempt that the bus never answers (GDBus waits for its greeting without
  // a limit).
  GCancellable* cancel = nullptr;

  mutable std::mutex mu;
  std::optional<bool> listening;  // guarded by mu; none while connecting
};

namespace {

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer user_data) {
  auto* state = static_cast<PowerWatch::State*>(user_data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = FALSE;
  g_variant_get(parameters, "(b)", &going_to_sleep);
  (void)state->tx.try_send(power_value_for_prepare_for_sleep(going_to_sleep != FALSE));
}

GDBusConnection* connect_system_bus(GCancellable* cancel) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancel, nullptr);
  if (address == nullptr) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, nullptr);
  g_free(address);
  return bus;
}

void run(PowerWatch::State* state) {
  g_main_context_push_thread_default(state->context);
  GDBusConnection* bus = connect_system_bus(state->cancel);
  guint subscription = 0;
  if (bus != nullptr) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, state,
        nullptr);
  }
  {
    std::lock_guard lock(state->mu);
    state->listening = subscription != 0;
  }
  g_main_loop_run(state->loop);
  if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
  if (bus != nullptr) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  // Callbacks still queued for this context must run (and do nothing) before it goes away.
  while (g_main_context_iteration(state->context, FALSE)) {
  }
  g_main_context_pop_thread_default(state->context);
}

}  // namespace

PowerWatch::PowerWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Returns at once: the caller is the setup step on the main thread, and a system bus that takes
// the connection but never answers would hold it for good.
std::unique_ptr<PowerWatch> PowerWatch::start(async::Sender<bool> tx) {
  auto state = std::make_shared<State>(std::move(tx));
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);
  state->cancel = g_cancellable_new();
  state->thread = std::thread(run, state.get());
  return std::unique_ptr<PowerWatch>(new PowerWatch(std::move(state)));
}

PowerWatch::~PowerWatch() {
  // A connection attempt still under way gives up; the loop then quits as soon as it runs.
  g_cancellable_cancel(state_->cancel);
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  if (state_->thread.joinable()) state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
  g_object_unref(state_->cancel);
}

std::optional<bool> PowerWatch::listening() const {
  std::lock_guard lock(state_->mu);
  return state_->listening;
}

void register_power_events(async::Sender<bool> tx) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Lives for the rest of the process, like the registration it stands for.
    static std::unique_ptr<PowerWatch> watch = PowerWatch::start(std::move(tx));
  });
}

}  // namespace tavrel::agent
