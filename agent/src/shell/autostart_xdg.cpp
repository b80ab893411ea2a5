#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "common/files.hpp"
#include "common/utf8.hpp"
#include "shell/app_settings.hpp"
#include "shell/autostart.hpp"

namespace tavrel::shell {

namespace fs = std::filesystem;

namespace {

// An entry is a few lines; one far larger is no entry of ours, and is not read.
constexpr std::size_t kEntryMaxBytes = 64u << 10;

// One argument of an Exec line: quoted, with the characters the format reserves inside quotes
// escaped, then the whole value escaped as a desktop-entry string.
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

// Space and tab around a line, a key or a value, and the carriage return of a line that ended
// in CR LF.
std::string trim(std::string_view s) {
  return std::string(utf8::trim_ascii_start(utf8::trim_ascii_end(s, " \t\r"), " \t"));
}

}  // namespace

Result<fs::path> autostart_entry_path(const EnvLookup& env) {
  fs::path base;
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    base = fs::path(*home) / ".config";
  } else {
    return Fail("no config dir");
  }
  return base / "autostart" / (std::string(kIdentifier) + ".desktop");
}

std::string autostart_entry_text(const fs::path& executable, bool enabled) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + std::string(kProductName) + "\n";
  text += "Comment=" + std::string(kSummary) + "\n";
  text += "Exec=" + exec_argument(executable.string()) + " --hidden\n";
  text += "Terminal=false\n";
  if (enabled) {
    text += "X-GNOME-Autostart-enabled=true\n";
  } else {
    text += "X-GNOME-Autostart-enabled=false\n";
    text += "Hidden=true\n";
  }
  return text;
}

bool entry_is_enabled(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  bool in_entry = false, seen_entry = false, enabled = true;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_entry = line == "[Desktop Entry]";
      seen_entry = seen_entry || in_entry;
      continue;
    }
    if (!in_entry) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") enabled = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") enabled = false;
  }
  return seen_entry && enabled;
}

Autostart::Autostart(EnvLookup env, fs::path executable)
    : env_(std::move(env)), executable_(std::move(executable)) {}

Autostart Autostart::for_this_process() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return Autostart(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      },
      ec ? fs::path() : exe);
}

Result<bool> Autostart::is_enabled() const {
  auto path = autostart_entry_path(env_);
  if (!path) return Fail(path.error());
  auto text = read_user_file(*path, kEntryMaxBytes);
  if (!text) {
    if (text.error().failure == ReadFailure::Missing) return false;
    return Fail("the autostart entry " + path->string() + " not read: " + text.error().reason);
  }
  return entry_is_enabled(*text);
}

Status Autostart::write_entry(const fs::path& path, bool enabled) const {
  if (executable_.empty()) return Fail("cannot find the program's executable");
  // A link the user keeps is written through, so that it stays; what cannot be written so is
  // left as it is.
  auto target = user_file_write_target(path);
  if (!target) {
    return Fail("the autostart entry " + path.string() + " not written: " + target.error().reason);
  }
  Status written = write_atomic(*target, autostart_entry_text(executable_, enabled));
  if (!written) {
    return Fail("the autostart entry " + target->string() +
                " not written: " + written.error().message());
  }
  return {};
}

Status Autostart::enable() const {
  auto path = autostart_entry_path(env_);
  if (!path) return Fail(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return Fail(ec.message());
  return write_entry(*path, true);
}

Status Autostart::disable() const {
  auto path = autostart_entry_path(env_);
  if (!path) return Fail(path.error());
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(*path, ec);
  // The user's link stays: what it leads to is turned off instead.
  if (fs::is_symlink(status)) return write_entry(*path, false);
  if (fs::is_directory(status)) {
    return Fail("the autostart entry " + path->string() + " not removed: a folder");
  }
  fs::remove(*path, ec);
  if (ec) return Fail(ec.message());
  return {};
}

}  // namespace tavrel::shell
