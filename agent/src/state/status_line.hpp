#pragma once

// What the tray says about a snapshot: its one-line status and which picture it shows.

#include <string>

#include "state/app_handle.hpp"
#include "state/snapshot.hpp"

namespace tavrel::agent {

// The first row that applies: not configured, not paired, not connected, printing, a printer
// in trouble, ready (with the account count once there are two or more); translated.
std::string status_line(const StateSnapshot& snapshot);

// "Tavrel – {status line}".
std::string tray_tooltip(const std::string& status_line);

// The alert picture when a printer has an error, or when a paired agent is offline with an
// error to show; else the normal one.
TrayPicture tray_picture(const StateSnapshot& snapshot);

}  // namespace tavrel::agent
