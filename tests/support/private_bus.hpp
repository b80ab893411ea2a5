#pragma once

// A private D-Bus message bus for tests (dbus-daemon with the session configuration, its socket
// in its own folder under /tmp), and the services the agent meets on a desktop's buses: a fake
// logind that announces sleep and wake, and an unlocked gnome-keyring Secret Service. Everything
// started is stopped, with its process group, when its owner is destroyed.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "temp_dir.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace tavrel::test {

class PrivateBus {
 public:
  static Result<std::unique_ptr<PrivateBus>> start();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=<folder>/bus"
  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return folder_.path(); }
  // A new connection to the bus (owned by the caller: g_object_unref).
  Result<GDBusConnection*> connect() const;
  // Waits until some connection owns `name`.
  bool wait_for_owner(const std::string& name, std::chrono::milliseconds timeout) const;

 private:
  PrivateBus() = default;
  TempDir folder_{"tavrel-bus"};
  std::string address_;
  pid_t pid_ = -1;
};

// Owns "org.freedesktop.login1" on a bus and emits its PrepareForSleep signal.
class FakeLogind {
 public:
  static Result<std::unique_ptr<FakeLogind>> start(const PrivateBus& bus);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // PrepareForSleep(going_to_sleep) from the name's owner.
  Status prepare_for_sleep(bool going_to_sleep);
  // The same signal from another connection that does not own the name.
  Status impostor_prepare_for_sleep(bool going_to_sleep);

 private:
  FakeLogind() = default;
  GDBusConnection* owner_ = nullptr;
  GDBusConnection* impostor_ = nullptr;
};

// gnome-keyring-daemon's Secret Service on the bus, its login keyring unlocked, with its own
// HOME and XDG_RUNTIME_DIR inside the bus's folder.
class PrivateKeyring {
 public:
  static Result<std::unique_ptr<PrivateKeyring>> start(const PrivateBus& bus);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

 private:
  PrivateKeyring() = default;
  pid_t pid_ = -1;
};

}  // namespace tavrel::test
