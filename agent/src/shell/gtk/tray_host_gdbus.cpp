/*
 * Learns over GDBus whether a tray host is registered and reports each change of the answer. The
 * name watch drives it: when the watcher's name gains an owner, its signals are subscribed to and
 * its property is read, a host signal leads to another read, and when the name goes the host is
 * Absent at once. The callbacks reach one shared State through weak pointers, so one that arrives
 * after the watch is gone finds nothing to change. A generation number tells the present owner's
 * answers from an earlier one's.
 */
#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "shell/gtk/tray_host.hpp"

namespace tavrel::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// A watcher that takes longer than this to say whether a host is there counts as none.
constexpr int kReadLimitMs = 5000;

// The state shared with GDBus's callbacks, which may still arrive after the watch is gone
// (a cancelled call reports its cancellation).
struct State {
  std::function<void(TrayHost)> on_change;
  TrayHost host = TrayHost::Unknown;
  GDBusConnection* connection = nullptr;  // while the watcher's name has an owner
  // The name on_appeared was given for the owner; reads and the signal subscription go to it, not
  // to whoever holds kWatcherName by then.
  std::string owner;
  guint signals = 0;
  GCancellable* cancellable = g_cancellable_new();
  // Bumped when the owner changes: an answer of an earlier owner is stale.
  std::uint64_t generation = 0;
  bool reading = false;
  bool read_again = false;

  // Cancelling ends a read in flight early; its on_read then finds the weak pointer empty and only
  // frees what it was given.
  ~State() {
    g_cancellable_cancel(cancellable);
    drop_owner();
    g_object_unref(cancellable);
  }

  // The value is stored before the call, so current() already gives the new one inside on_change.
  void set(TrayHost now) {
    if (now == host) return;
    host = now;
    if (on_change) on_change(now);
  }

  // Unsubscribing needs the connection, so it comes before the unref. `reading` can be cleared
  // with a call still out, because the new generation makes its on_read return before it touches
  // the flags. The host keeps its last value until a read or on_vanished sets it.
  void drop_owner() {
    ++generation;
    if (signals != 0 && connection) g_dbus_connection_signal_unsubscribe(connection, signals);
    signals = 0;
    if (connection) g_object_unref(connection);
    connection = nullptr;
    owner.clear();
    reading = false;
    read_again = false;
  }
};

struct Call {
  std::weak_ptr<State> state;
  std::uint64_t generation;
};

void read_registered(const std::shared_ptr<State>& s);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  // Finished before any check: the reply or error must be freed even when the State is gone.
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  auto s = call->state.lock();
  bool registered = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    registered =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  // A stale answer must leave `reading` alone. A read sent under the first owner carries
  // generation 1; once that owner vanishes (2) and another appears (3), the flag belongs to the
  // new owner's read.
  if (!s || cancelled || call->generation != s->generation) return;
  s->reading = false;
  // A watcher that cannot say counts as one without a host: the window stays reachable.
  s->set(registered ? TrayHost::Present : TrayHost::Absent);
  if (s->read_again) {
    s->read_again = false;
    read_registered(s);
  }
}

// One read at a time; changes announced meanwhile ask for one more.
void read_registered(const std::shared_ptr<State>& s) {
  if (!s->connection) return;
  if (s->reading) {
    // Three signals during one read set this flag and cost one further read, not three.
    s->read_again = true;
    return;
  }
  s->reading = true;
  g_dbus_connection_call(s->connection, s->owner.c_str(), kWatcherPath,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kReadLimitMs,
                         s->cancellable, on_read, new Call{s, s->generation});
}

void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* member, GVariant*, gpointer data) {
  auto s = static_cast<std::weak_ptr<State>*>(data)->lock();
  if (!s) return;
  const std::string name = member ? member : "";
  // The signal is only a prompt: one host's leaving does not tell whether another remains, so the
  // property is read again.
  if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") {
    read_registered(s);
  }
}

void on_appeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
  auto s = static_cast<std::weak_ptr<State>*>(data)->lock();
  if (!s) return;
  s->drop_owner();
  s->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  s->owner = owner;
  // Subscribed before the first read, so that a host registering while the read is out still
  // causes another.
  s->signals = g_dbus_connection_signal_subscribe(
      connection, owner, kWatcherInterface, nullptr, kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, new std::weak_ptr<State>(s),
      [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
  read_registered(s);
}

// GLib also calls this at the start when the name has no owner or the bus cannot be reached, which
// turns Unknown into Absent.
void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto s = static_cast<std::weak_ptr<State>*>(data)->lock();
  if (!s) return;
  s->drop_owner();
  s->set(TrayHost::Absent);
}

class GdbusTrayHostWatch final : public TrayHostWatch {
 public:
  explicit GdbusTrayHostWatch(std::function<void(TrayHost)> on_change)
      : state_(std::make_shared<State>()) {
    state_->on_change = std::move(on_change);
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                              on_appeared, on_vanished, new std::weak_ptr<State>(state_),
                              [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
  }
  ~GdbusTrayHostWatch() override {
    g_bus_unwatch_name(watch_);
    // A callback may still hold the State locked; without on_change it can no longer call out.
    state_->on_change = nullptr;
  }

  TrayHost current() const override { return state_->host; }

 private:
  std::shared_ptr<State> state_;
  guint watch_ = 0;
};

}  // namespace

std::unique_ptr<TrayHostWatch> watch_tray_host(std::function<void(TrayHost)> on_change) {
  return std::make_unique<GdbusTrayHostWatch>(std::move(on_change));
}

}  // namespace tavrel::shell
