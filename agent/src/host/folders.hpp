#pragma once

// The first steps of the agent's start: its folders, the backend configuration, this computer's
// description and the installation id.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/backend_config.hpp"
#include "api/records.hpp"
#include "common/result.hpp"

namespace tavrel::agent {

inline constexpr std::string_view kProductName = "Tavrel";

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> process_env(const char* name);

struct Folders {
  std::filesystem::path data_dir;
  std::filesystem::path spool_dir;
};

// Where the folders are, without creating them: data = $XDG_DATA_HOME/Tavrel or
// ~/.local/share/Tavrel, spool = ($XDG_CACHE_HOME or ~/.cache)/Tavrel/spool. A relative XDG
// value does not count. Fails with "no local data dir" / "no cache dir" without a home.
Result<Folders> locate_folders(const EnvLookup& env);
// locate_folders on the process environment, then both folders made or checked: every part of
// each path must pass folder_part_refusal (else the folder's name and the reason), and the
// agent's own folders (Tavrel, spool) are the user's with mode 0700.
Result<Folders> resolve_folders();
Result<Folders> resolve_folders(const EnvLookup& env);

// The compiled-in backend, used when there is no readable config.json.
api::BackendConfig builtin_backend_config();

// config.json's text: an object with string members "supabase_url" and "anon_key" (others
// ignored, none given twice) or an array of exactly two strings; nothing around it but JSON
// white space.
Result<api::BackendConfig> parse_backend_config(std::string_view text);
// <data_dir>/config.json when it can be read (through a link to a regular file of the user's),
// else the built-in values, with one WARN saying why when a file is there (a folder, a FIFO, a
// link to anything else, too large, not UTF-8); a readable file that does not parse fails with
// "invalid config.json" (the parser's text as its cause). A supabase_url that the HTTP client
// refuses (a space in it) is kept as it is, with one WARN.
Result<api::BackendConfig> read_backend_config(const std::filesystem::path& data_dir);

// COMPUTERNAME, then HOSTNAME (both untrimmed), then the kernel's host name; the first source
// that is set decides, and an empty value gives none.
std::optional<std::string> detect_computer_name(const EnvLookup& env);
std::optional<std::string> detect_computer_name();

// "<PRETTY_NAME of os-release> <kernel release>" (either part alone when the other is missing).
std::optional<std::string> os_version_from(std::optional<std::string> os_release_text,
                                           std::optional<std::string> kernel_release);
std::optional<std::string> detect_os_version();

// A new random version 4 UUID, hyphenated lower case.
std::string new_uuid_v4();
// The trimmed text of <data_dir>/install_id, or a new id written there (36 characters, no line
// end) when the file is missing, unreadable or blank. A folder at the path, or a failed write,
// fails with a text that names the file.
Result<std::string> load_install_id(const std::filesystem::path& data_dir);

// This computer's record, from the values above.
api::DeviceInfo make_device_info(std::optional<std::string> computer_name,
                                 std::optional<std::string> os_version, std::string install_id);

}  // namespace tavrel::agent
