/*
 * Runs a private dbus-daemon and puts services on it for tests: one that owns the login1 name and
 * a keyring daemon. The bus has to be started first, since the other two take their connections,
 * address or folders from it. Each start() creates its object before the steps that can fail, so
 * an early return runs the destructor, which gives back what was already acquired. Readiness is
 * found by polling, with a socket connect for the bus and a name query for the keyring.
 */
#include "private_bus.hpp"

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "process.hpp"
#include "wait_until.hpp"

namespace tavrel::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each call opens a connection of its own rather than GIO's shared one, so closing one leaves the
// others working. The message-bus flag makes GIO register with the daemon and obtain a unique
// name, which calls and signals through a bus need.
Result<GDBusConnection*> connect_to(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (c == nullptr) {
    std::string text = err != nullptr ? err->message : "no connection";
    if (err != nullptr) g_error_free(err);
    return Fail("bus connection: " + text);
  }
  // With exit-on-close set, GIO would raise SIGTERM in the test process when the daemon goes away
  // first.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

// The null destination makes the signal a broadcast. The sender is the connection's unique name,
// so the same message differs between callers only in who sent it.
Status emit(GDBusConnection* c, bool going_to_sleep) {
  GError* err = nullptr;
  gboolean ok = g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "PrepareForSleep",
                                              g_variant_new("(b)", going_to_sleep), &err);
  // Emitting only queues the message; the flush waits until it has been written out. Success
  // therefore says nothing about a listener having handled it.
  if (ok) ok = g_dbus_connection_flush_sync(c, nullptr, &err);
  if (!ok) {
    std::string text = err != nullptr ? err->message : "emit failed";
    if (err != nullptr) g_error_free(err);
    return Fail(text);
  }
  return {};
}

bool accepts_connections(const fs::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // The copy below includes the terminating zero, so the path must be shorter than the array: with
  // Linux's 108 bytes, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

Result<std::unique_ptr<PrivateBus>> PrivateBus::start() {
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  bus->address_ = "unix:path=" + (bus->folder() / "bus").string();
  // --nofork keeps the daemon in the spawned process, so pid_ names the daemon itself and the
  // destructor can stop it.
  auto pid = spawn_process(Spawn{.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork",
                                          "--nopidfile", "--address=" + bus->address_},
                                 .env = inherited_environment()});
  if (!pid) return Fail(pid.error());
  bus->pid_ = *pid;
  // The socket's file appears at bind, before the daemon listens: wait until it takes a
  // connection.
  const fs::path socket_path = bus->folder() / "bus";
  if (wait_until([&] { return accepts_connections(socket_path); }, 10s)) return bus;
  return Fail("dbus-daemon did not start");
}

// Does nothing when the spawn failed, as pid_ is then still -1. The members, folder_ among them,
// are destroyed only after the daemon was stopped.
PrivateBus::~PrivateBus() {
  stop_process(pid_);
}

Result<GDBusConnection*> PrivateBus::connect() const {
  return connect_to(address_);
}

// Asks over one temporary connection until the answer is yes or the time is up. A failed call
// counts as not owned and is repeated. The deadline is checked between calls, so one begun just
// before it can add up to its own limit of 1000 ms.
bool PrivateBus::wait_for_owner(const std::string& name, std::chrono::milliseconds timeout) const {
  auto c = connect();
  if (!c) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool owned = false;
  while (!owned && std::chrono::steady_clock::now() < deadline) {
    GVariant* reply = g_dbus_connection_call_sync(
        *c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, nullptr);
    if (reply != nullptr) {
      gboolean has = FALSE;
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
      owned = has != FALSE;
    }
    if (!owned) std::this_thread::sleep_for(20ms);  // polled: the name is asked for again
  }
  g_object_unref(*c);
  return owned;
}

Result<std::unique_ptr<FakeLogind>> FakeLogind::start(const PrivateBus& bus) {
  std::unique_ptr<FakeLogind> f(new FakeLogind());
  auto owner = bus.connect();
  if (!owner) return Fail(owner.error());
  f->owner_ = *owner;
  auto impostor = bus.connect();
  if (!impostor) return Fail(impostor.error());
  f->impostor_ = *impostor;
  GError* err = nullptr;
  // Flag 4: do not queue; the reply 1 says this connection is the primary owner.
  GVariant* reply = g_dbus_connection_call_sync(
      f->owner_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (reply == nullptr) {
    std::string text = err != nullptr ? err->message : "RequestName failed";
    if (err != nullptr) g_error_free(err);
    return Fail(text);
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // With queuing off, a name held by another connection gives 3 here instead of a place in the
  // queue.
  if (result != 1) return Fail("org.freedesktop.login1 is owned already");
  return f;
}

// Either pointer is null if start() failed before that connection. The explicit close makes the
// bus release the name now, whoever else may still hold a reference to the object.
FakeLogind::~FakeLogind() {
  for (auto* c : {owner_, impostor_}) {
    if (c == nullptr) continue;
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
}

Status FakeLogind::prepare_for_sleep(bool going_to_sleep) {
  return emit(owner_, going_to_sleep);
}
// Path, interface and member match the owner's signal; a listener that filters on the sender tells
// the two apart.
Status FakeLogind::impostor_prepare_for_sleep(bool going_to_sleep) {
  return emit(impostor_, going_to_sleep);
}

Result<std::unique_ptr<PrivateKeyring>> PrivateKeyring::start(const PrivateBus& bus) {
  fs::path home = bus.folder() / "home";
  fs::path runtime = bus.folder() / "runtime";
  std::error_code ec;
  fs::create_directories(home, ec);
  fs::create_directories(runtime, ec);
  // The XDG base directory rules require the runtime folder to be accessible to its owner only
  // (0700).
  fs::permissions(runtime, fs::perms::owner_all, ec);
  std::unique_ptr<PrivateKeyring> k(new PrivateKeyring());
  const std::string password = "test-keyring-password\n";
  // --unlock takes the password from standard input; spawn_process closes the pipe after writing
  // it, which ends that input.
  auto pid = spawn_process(Spawn{
      .argv = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
      .env = inherited_environment({{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                    {"HOME", home.string()},
                                    {"XDG_RUNTIME_DIR", runtime.string()},
                                    {"XDG_DATA_HOME", (home / "data").string()}}),
      .input = password});
  if (!pid) return Fail(pid.error());
  k->pid_ = *pid;
  // A running process does not yet serve requests; owning the name is the sign that clients can
  // address it.
  if (!bus.wait_for_owner("org.freedesktop.secrets", 10s)) {
    return Fail("gnome-keyring-daemon did not take org.freedesktop.secrets");
  }
  return k;
}

PrivateKeyring::~PrivateKeyring() {
  stop_process(pid_);
}

}  // namespace tavrel::test
