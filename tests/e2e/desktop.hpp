#pragma once

// A desktop session of its own for the program: Xvfb on a free display, a private session bus
// with an unlocked gnome-keyring and a notification daemon (dunst), and fresh HOME and XDG
// folders. Everything is started by the tests and stopped by process id.

#include <filesystem>
#include <memory>
#include <string>

#include "private_bus.hpp"
#include "process.hpp"

namespace tavrel::test {

class Desktop {
 public:
  static Result<std::unique_ptr<Desktop>> start(const std::filesystem::path& root);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_->address(); }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_home() const { return home_ / ".local/share"; }
  std::filesystem::path config_home() const { return home_ / ".config"; }
  std::filesystem::path cache_home() const { return home_ / ".cache"; }
  std::filesystem::path runtime_dir() const { return runtime_; }

  // The environment a program of this desktop runs with (HOME, XDG_*, DISPLAY, the bus).
  Environment environment() const;

  // The secret the keyring holds for (service, user), or none.
  std::optional<std::string> secret(const std::string& service, const std::string& user) const;
  // The notifications the daemon has shown, as "summary\nbody" texts, oldest first.
  std::vector<std::string> notifications() const;
  // Whether a visible window of this title is mapped on the display.
  bool window_visible(const std::string& title) const;

 private:
  Desktop() = default;
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::string display_;
  pid_t xvfb_ = -1;
  pid_t dunst_ = -1;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<PrivateKeyring> keyring_;
};

}  // namespace tavrel::test
