/*
 * Stands in for the desktop's StatusNotifierWatcher on the session bus, so tray code can be tested
 * with or without a registered host. The constructor starts a thread with its own main context and
 * bus connection, then waits until the name is taken or refused. Calls from tray items are
 * answered and counted on that thread while the test reads the counts from its own. The destructor
 * stops the loop and joins the thread before freeing what both use.
 */
#include "fake_tray_watcher.hpp"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrel::test {

namespace {

// GDBus checks incoming calls against this description and passes on only what is declared here,
// so the handlers in run() must keep to these names and types. The interface has to stay first in
// the node, as it is registered by index 0.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// How long the watcher may take to own its name on a busy machine.
constexpr auto kStartLimit = std::chrono::seconds(20);

}  // namespace

struct FakeTrayWatcher::Impl {
  // Set before the thread starts and only read afterwards, so it needs no lock.
  bool host_registered = true;
  // Raised on the watcher's thread and read from the test's, hence atomic.
  std::atomic<int> items{0};
  std::atomic<int> host_reads{0};
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;  // the name was taken or refused
  bool owned = false;
  // Must be declared before the loop, which is built from it: members are initialised in order of
  // declaration. A context of its own keeps this service running even when the test does not turn
  // the default one.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // Can run more than once: if the name is lost after it was owned, this sets owned back to false
  // and running() follows.
  void settle(bool ok) {
    std::lock_guard lock(mu);
    settled = true;
    owned = ok;
    cv.notify_all();
  }

  void run() {
    // GDBus delivers callbacks to the context that is the thread's default when they are
    // registered, so this comes before the connection is made. Both ways out of the function pop
    // it again.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A private connection, not the process's shared one, so closing it at the end does not cut
    // off other users of the bus in the same process.
    GDBusConnection* connection =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    if (error) g_error_free(error);
    if (!connection) {
      // Without a bus the constructor must still be woken, or it would wait out the whole start
      // limit.
      settle(false);
      g_main_context_pop_thread_default(context);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) ++self->items;
          // Hosts are answered too but not counted. A null value is an empty reply; with none the
          // caller would wait for its timeout.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
            GError**, gpointer data) -> GVariant* {
          auto* self = static_cast<Impl*>(data);
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
            ++self->host_reads;
            return g_variant_new_boolean(self->host_registered);
          }
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          // Only RegisteredStatusNotifierItems is left here. Its list stays empty even after items
          // have registered; they show in the count alone.
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    const guint object = g_dbus_connection_register_object(
        connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The name is requested after the object is registered, so a client that sees the name appear
    // can call at once. Without queueing, a name already held by another watcher is reported as
    // lost instead of leaving the request pending.
    const guint name = g_bus_own_name_on_connection(
        connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<Impl*>(data)->settle(true);
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<Impl*>(data)->settle(false);
        },
        this, nullptr);
    // Runs on even when the name was refused, until the destructor quits the loop.
    g_main_loop_run(loop);
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(connection, object);
    // Closing the connection drops the name at once for everyone watching it.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    // Dispatches what the teardown left queued while the Impl that the callbacks point to still
    // exists.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

FakeTrayWatcher::FakeTrayWatcher(bool host_registered) : impl_(std::make_unique<Impl>()) {
  impl_->host_registered = host_registered;
  // The raw pointer stays valid because the destructor joins the thread before impl_ is destroyed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  std::unique_lock lock(impl_->mu);
  // Returns on success, refusal or timeout alike, so a test has to ask running() before relying on
  // the watcher.
  impl_->cv.wait_for(lock, kStartLimit, [&] { return impl_->settled; });
}

FakeTrayWatcher::~FakeTrayWatcher() {
  // While the loop runs, its thread owns the context, so the quit is handed over to that thread.
  // If there was no bus, run() has already returned, the quit has no effect and the join ends at
  // once.
  g_main_context_invoke(
      impl_->context,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

// False covers a missing bus, a refused or lost name, and a start that has not settled within the
// limit.
bool FakeTrayWatcher::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->owned;
}

int FakeTrayWatcher::items() const {
  return impl_->items;
}

int FakeTrayWatcher::host_reads() const {
  return impl_->host_reads;
}

}  // namespace tavrel::test
