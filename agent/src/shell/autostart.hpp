#pragma once

// Start at login as a freedesktop autostart entry:
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (else ~/.config/autostart), starting the
// program with "--hidden".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace tavrel::shell {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The entry's path; an error when neither XDG_CONFIG_HOME (absolute) nor HOME is usable.
Result<std::filesystem::path> autostart_entry_path(const EnvLookup& env);

// The entry's text for this executable; the Exec line quotes the path as the desktop-entry
// format requires, so no character of it can change the command.
std::string autostart_entry_text(const std::filesystem::path& executable);

// Whether `text` is an entry that the session would start: a Desktop Entry group, not Hidden,
// not disabled by X-GNOME-Autostart-enabled.
bool entry_is_enabled(const std::string& text);

class Autostart {
 public:
  Autostart(EnvLookup env, std::filesystem::path executable);
  // The process environment and /proc/self/exe.
  static Autostart for_this_process();

  // Reads the entry as every file of ours is read (no link followed, bounded); an absent entry
  // is off. Each call here waits on the disk.
  Result<bool> is_enabled() const;
  // Writes (or rewrites) the entry with the current executable path and "--hidden".
  Status enable() const;
  // Removes the entry; an absent entry is no failure.
  Status disable() const;
  Status set(bool enabled) const { return enabled ? enable() : disable(); }

 private:
  EnvLookup env_;
  std::filesystem::path executable_;
};

}  // namespace tavrel::shell
