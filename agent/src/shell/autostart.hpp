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
// format requires, so no character of it can change the command. Not `enabled`, it is hidden
// and turned off, as a session reads an entry the user has switched off.
std::string autostart_entry_text(const std::filesystem::path& executable, bool enabled = true);

// Whether `text` is an entry that the session would start: a Desktop Entry group, not Hidden,
// not disabled by X-GNOME-Autostart-enabled.
bool entry_is_enabled(const std::string& text);

class Autostart {
 public:
  Autostart(EnvLookup env, std::filesystem::path executable);
  // The process environment and /proc/self/exe.
  static Autostart for_this_process();

  // Reads the entry as a file the user edits (bounded, through a link only to a regular file
  // of the user's); an absent entry is off. Each call here waits on the disk.
  Result<bool> is_enabled() const;
  // Writes (or rewrites) the entry with the current executable path and "--hidden"; an entry
  // that is such a link has what it leads to rewritten, and the link stays.
  Status enable() const;
  // Removes the entry; an absent entry is no failure. A linked entry is kept and what it leads
  // to written turned off.
  Status disable() const;
  Status set(bool enabled) const { return enabled ? enable() : disable(); }

 private:
  // A folder at the path, or a link to anything but a regular file of the user's, is refused
  // with a text that names the entry and what it is.
  Status write_entry(const std::filesystem::path& path, bool enabled) const;

  EnvLookup env_;
  std::filesystem::path executable_;
};

}  // namespace tavrel::shell
