#include "host/folders.hpp"

#include <openssl/rand.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <sstream>
#include <system_error>

#include "api/http_client.hpp"
#include "api/platform.hpp"
#include "common/files.hpp"
#include "common/folder_trust.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"

namespace tavrel::agent {
namespace fs = std::filesystem;

namespace {

// An XDG base folder counts only when it is an absolute path.
std::optional<fs::path> xdg_dir(const EnvLookup& env, const char* name, const char* fallback) {
  if (auto v = env(name); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  auto home = env("HOME");
  if (!home || home->empty() || !fs::path(*home).is_absolute()) return std::nullopt;
  return fs::path(*home) / fallback;
}

// The value of one KEY=value line of os-release, its shell quoting removed.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view l = utf8::trim_ascii(line);
    if (l.size() <= key.size() || l.substr(0, key.size()) != key || l[key.size()] != '=') continue;
    std::string_view v = l.substr(key.size() + 1);
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (c == '\\' && quote != '\'' && i + 1 < v.size()) {
        out.push_back(v[++i]);
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<Folders> locate_folders(const EnvLookup& env) {
  auto data = xdg_dir(env, "XDG_DATA_HOME", ".local/share");
  if (!data) return Fail("no local data dir");
  auto cache = xdg_dir(env, "XDG_CACHE_HOME", ".cache");
  if (!cache) return Fail("no cache dir");
  return Folders{*data / kProductName, *cache / kProductName / "spool"};
}

Result<Folders> resolve_folders(const EnvLookup& env) {
  auto folders = locate_folders(env);
  if (!folders) return folders;
  // Tavrel is the agent's own in both; spool too.
  if (auto s = ensure_owned_private_dir(folders->data_dir, 1); !s) return Fail(s.error());
  if (auto s = ensure_owned_private_dir(folders->spool_dir, 2); !s) return Fail(s.error());
  return folders;
}

Result<Folders> resolve_folders() {
  return resolve_folders(process_env);
}

namespace {

// Both values go into every request, the key as a header value: a line break in either would
// let the file add headers of its own choosing. Spaces stay allowed, as the file has always
// been read without trimming.
bool is_printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// A URL the HTTP client refuses fails every call before it is sent, and nothing else would say
// why the agent never reaches its backend.
void warn_if_no_request_can_use(const api::BackendConfig& config, std::string_view source) {
  if (api::is_url_accepted(config.supabase_url)) return;
  log::get(log::kState)
      ->warn(
          "{}: supabase_url is not a well-formed URL (a space in it, for one); no request to "
          "the backend can be sent",
          source);
}

Result<api::BackendConfig> checked_backend_config(api::BackendConfig config) {
  if (!is_printable_ascii(config.supabase_url)) {
    return Fail("supabase_url holds bytes other than printable ASCII");
  }
  if (!is_printable_ascii(config.anon_key)) {
    return Fail("anon_key holds bytes other than printable ASCII");
  }
  return config;
}

}  // namespace

Result<api::BackendConfig> parse_backend_config(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the file format does not allow one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Fail("expected value at line 1 column 1");
  auto value = json::parse(text, [](auto path) { return path.empty(); });
  if (!value) return Fail(value.error());
  const json::Json& v = *value;
  if (v.is_array()) {
    if (v.size() != 2 || !v[0].is_string() || !v[1].is_string()) {
      return Fail("invalid type: sequence, expected an array of two strings");
    }
    return checked_backend_config({v[0].get<std::string>(), v[1].get<std::string>()});
  }
  if (!v.is_object()) return Fail(json::invalid_type(v, "struct BackendConfig"));
  api::BackendConfig config;
  json::RecordReader r(v, "BackendConfig");
  r.required("supabase_url", config.supabase_url);
  r.required("anon_key", config.anon_key);
  if (auto s = r.finish(); !s) return Fail(s.error());
  return checked_backend_config(std::move(config));
}

Result<api::BackendConfig> read_backend_config(const fs::path& data_dir) {
  const fs::path file = data_dir / "config.json";
  // The user's own file: a dotfile manager may keep it as a link.
  auto text = read_user_file(file);
  std::optional<std::string> refused;
  if (!text && text.error().failure != ReadFailure::Missing) refused = text.error().reason;
  if (text && !utf8::is_valid(*text)) refused = "not UTF-8";
  if (!text || refused) {
    // The devices' tokens go to whichever backend this picks: a file that is there but not
    // taken must say so.
    if (refused) {
      log::get(log::kState)
          ->warn("{} not read: {}; the built-in backend is used", file.string(), *refused);
    }
    api::BackendConfig builtin = builtin_backend_config();
    warn_if_no_request_can_use(builtin, "built-in backend");
    return builtin;
  }
  auto config = parse_backend_config(*text);
  if (!config) return Fail(config.error().context("invalid config.json"));
  warn_if_no_request_can_use(*config, "config.json");
  return config;
}

std::optional<std::string> detect_computer_name(const EnvLookup& env) {
  std::optional<std::string> name = env("COMPUTERNAME");
  if (name && !utf8::is_valid(*name)) name.reset();
  if (!name) {
    name = env("HOSTNAME");
    if (name && !utf8::is_valid(*name)) name.reset();
  }
  if (!name) {
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) == 0) {
      std::string host(buf.data());
      if (utf8::is_valid(host)) name = std::string(utf8::trim(host));
    }
  }
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> detect_computer_name() {
  return detect_computer_name(process_env);
}

std::optional<std::string> os_version_from(std::optional<std::string> os_release_text,
                                           std::optional<std::string> kernel_release) {
  std::optional<std::string> pretty;
  if (os_release_text) pretty = os_release_value(*os_release_text, "PRETTY_NAME");
  std::string out = pretty ? std::string(utf8::trim(*pretty)) : std::string();
  std::string kernel = kernel_release ? std::string(utf8::trim(*kernel_release)) : std::string();
  if (!kernel.empty()) out += (out.empty() ? "" : " ") + kernel;
  if (!pretty && !kernel_release) return std::nullopt;
  return out;
}

std::optional<std::string> detect_os_version() {
  auto text = read_whole("/etc/os-release");
  if (!text) text = read_whole("/usr/lib/os-release");
  std::optional<std::string> kernel;
  struct utsname u {};
  if (::uname(&u) == 0) kernel = u.release;
  return os_version_from(std::move(text), std::move(kernel));
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;  // the kernel's generator as well, through another door
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex = to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

Result<std::string> load_install_id(const fs::path& data_dir) {
  const fs::path path = data_dir / "install_id";
  auto text = read_own_file(path);
  if (text && utf8::is_valid(*text)) {
    if (auto id = std::string(utf8::trim(*text)); !id.empty()) return id;
  }
  // A folder cannot be replaced; the system's text alone would not say which file it is.
  std::error_code ec;
  if (!text && fs::is_directory(fs::symlink_status(path, ec))) {
    return Fail("cannot keep the installation id: " + path.string() + " is a folder");
  }
  // A link or anything else planted at the path is replaced, never written through.
  std::string id = new_uuid_v4();
  if (Status written = write_atomic(path, id); !written.ok()) {
    return Fail(written.error().context("cannot write the installation id to " + path.string()));
  }
  return id;
}

api::DeviceInfo make_device_info(std::optional<std::string> computer_name,
                                 std::optional<std::string> os_version, std::string install_id) {
  api::DeviceInfo d;
  d.platform = std::string(api::platform_word());
  d.hostname = computer_name;
  d.os_version = std::move(os_version);
  d.agent_version = std::string(api::kAgentVersion);
  d.install_id = std::move(install_id);
  d.suggested_name = std::move(computer_name);
  return d;
}

}  // namespace tavrel::agent
