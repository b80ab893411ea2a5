/*
 * Dispatches the page's commands by name. invoke_handler looks the name up in kCommands, packs the
 * table's name, the shared state, the app and the arguments into a Call, and either answers before
 * it returns or spawns a task that answers later. Handlers read their arguments through the typed
 * helpers, whose failures become the rejection text, then call the pairing, sign-in, status or
 * shutdown code. Both kinds end in one CommandOutcome, a JSON value or an error text, passed to
 * the reply callback.
 */
#include "state/commands.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "async/runtime.hpp"
#include "json/record.hpp"
#include "release/link_check.hpp"
#include "state/code_pairing.hpp"
#include "state/forwarding.hpp"
#include "state/qr_pairing.hpp"
#include "state/shutdown.hpp"
#include "state/sign_in.hpp"
#include "state/snapshot.hpp"
#include "state/status.hpp"
#include "state/unpair.hpp"
#include "state/user_text.hpp"

namespace tavrel::agent {

namespace {

// Builds the one wording shared by every argument failure; reason is the part that differs, either
// the missing-key text or the reader's message.
Failure<std::string> invalid_args(std::string_view cmd, std::string_view key,
                                  const std::string& reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(cmd).append("`: ").append(reason);
  return reject(std::move(text));
}

// For pair_with_code without its code: "invalid args `code` for command `pair_with_code`: command
// pair_with_code missing required key code".
Failure<std::string> missing_key(std::string_view cmd, std::string_view key) {
  std::string reason = "command ";
  reason.append(cmd).append(" missing required key ").append(key);
  return invalid_args(cmd, key, reason);
}

// The member `key`, or none when it is absent (or there is no argument object at all).
const json::Json* find_arg(const std::optional<json::Json>& args, std::string_view key) {
  // The pointer returned below points into args, so it must not outlive them.
  if (!args || !args->is_object()) return nullptr;
  auto it = args->find(key);
  return it == args->end() ? nullptr : &*it;
}

// Only an absent key counts as missing. A key present with null is found, and is left to the
// reader for T to judge.
template <class T>
Result<T, std::string> required_arg(std::string_view cmd, const std::optional<json::Json>& args,
                                    std::string_view key) {
  const json::Json* value = find_arg(args, key);
  if (!value) return missing_key(cmd, key);
  auto read = json::Reader<T>::read(*value);
  if (!read) return invalid_args(cmd, key, read.error().message());
  return std::move(read).value();
}

}  // namespace

Result<std::string, std::string> string_arg(std::string_view cmd,
                                            const std::optional<json::Json>& args,
                                            std::string_view key) {
  return required_arg<std::string>(cmd, args, key);
}

Result<bool, std::string> bool_arg(std::string_view cmd, const std::optional<json::Json>& args,
                                   std::string_view key) {
  return required_arg<bool>(cmd, args, key);
}

// Absent and null both mean "not given" and succeed with an empty optional; a value of another
// type is still an error, not silently ignored.
Result<std::optional<std::string>, std::string> optional_string_arg(
    std::string_view cmd, const std::optional<json::Json>& args, std::string_view key) {
  const json::Json* value = find_arg(args, key);
  if (!value || value->is_null()) return std::optional<std::string>();
  auto read = json::Reader<std::string>::read(*value);
  if (!read) return invalid_args(cmd, key, read.error().message());
  return std::optional<std::string>(std::move(read).value());
}

bool is_openable_url(std::string_view url) {
  // The page opens one kind of link, the newer release's download page; it passes the same
  // rule as the tray's version item, so a page cannot hand any other link to the system.
  return url.starts_with("https://") &&
         release::is_allowed_download_link(url, release::default_link_rules());
}

namespace {

// One call as its handler gets it. A task owns its copy; `name` is the table's, so it outlives
// the task.
struct Call {
  std::string_view name;
  SharedPtr shared;
  AppPtr app;
  std::optional<json::Json> args;
};

// Success without a value: the page receives JSON null.
CommandOutcome resolved() {
  return json::OrderedJson(nullptr);
}

// Carries a user text over unchanged as the rejection; a result without an error becomes null.
CommandOutcome settle(const TextResult& result) {
  if (!result) return reject(result.error());
  return resolved();
}

// The shutdown is spawned, not awaited, so the answer does not depend on its being finished.
CommandOutcome quit_command(const Call& c) {
  c.app->runtime().spawn(shutdown_and_exit(c.app, c.shared));
  return resolved();
}

CommandOutcome open_url_command(const Call& c) {
  auto url = string_arg(c.name, c.args, "url");
  if (!url) return reject(std::move(url).error());
  // Checked before the shell is asked, so a refused link never reaches open_external_url.
  if (!is_openable_url(*url)) return reject("invalid url");
  if (auto opened = c.app->open_external_url(*url); !opened) {
    return reject(opened.error().message());
  }
  return resolved();
}

// The one command here that resolves with a value; the others answer null on success.
CommandOutcome get_state_command(const Call& c) {
  return snapshot_to_json(build_snapshot(*c.shared, *c.app));
}

// Resolving means the broadcast was started, not that any engine has read its printers again.
CommandOutcome refresh_printers_command(const Call& c) {
  c.app->runtime().spawn(broadcast_refresh_printers(c.app, c.shared));
  return resolved();
}

CommandOutcome stop_reverse_pairing_command(const Call& c) {
  // The guard is a temporary that ends with this statement, so refresh_status runs without this
  // lock held.
  c.shared->guarded.lock()->reverse.reset();
  refresh_status(c.shared, c.app);
  return resolved();
}

async::Task<CommandOutcome> set_autostart_command(Call c) {
  auto enabled = bool_arg(c.name, c.args, "enabled");
  if (!enabled) co_return reject(std::move(enabled).error());
  // The entry's write (two flushes to disk) and its reading back wait on the disk.
  auto set = [app = c.app, on = *enabled] { return app->set_autostart(on); };
  Status done = co_await async::run_blocking(c.app->runtime().blocking_pool(), std::move(set));
  if (!done) co_return reject(done.error().message());
  // Reached only after a successful change, so that the page and tray are brought up to date; a
  // failed one rejects above with the shell's message.
  refresh_status(c.shared, c.app);
  co_return resolved();
}

// A bad computerId argument is the only rejection made here; once unpair returns, the answer is
// null.
async::Task<CommandOutcome> unpair_command(Call c) {
  auto id = string_arg(c.name, c.args, "computerId");
  if (!id) co_return reject(std::move(id).error());
  co_await unpair(c.app, c.shared, *id);
  co_return resolved();
}

// A missing name is passed on as an empty optional, but one of the wrong type rejects the call
// before any sign-in starts.
async::Task<CommandOutcome> sign_in_oauth_command(Call c) {
  auto provider = string_arg(c.name, c.args, "provider");
  if (!provider) co_return reject(std::move(provider).error());
  auto name = optional_string_arg(c.name, c.args, "name");
  if (!name) co_return reject(std::move(name).error());
  co_return settle(co_await sign_in_oauth(c.app, c.shared, *provider, *name));
}

async::Task<CommandOutcome> pair_with_code_command(Call c) {
  auto code = string_arg(c.name, c.args, "code");
  if (!code) co_return reject(std::move(code).error());
  auto name = optional_string_arg(c.name, c.args, "name");
  if (!name) co_return reject(std::move(name).error());
  co_return settle(co_await pair_by_code(c.app, c.shared, *code, *name));
}

// Arguments are read in order and the first failure answers: with both email and password missing,
// the page hears only about email.
async::Task<CommandOutcome> sign_in_password_command(Call c) {
  auto email = string_arg(c.name, c.args, "email");
  if (!email) co_return reject(std::move(email).error());
  auto password = string_arg(c.name, c.args, "password");
  if (!password) co_return reject(std::move(password).error());
  auto name = optional_string_arg(c.name, c.args, "name");
  if (!name) co_return reject(std::move(name).error());
  co_return settle(co_await sign_in_password(c.app, c.shared, *email, *password, *name));
}

async::Task<CommandOutcome> start_reverse_pairing_command(Call c) {
  co_return settle(co_await begin_reverse_pairing(c.app, c.shared));
}

// Answers before the dispatcher returns.
using AtOnce = CommandOutcome (*)(const Call&);
// Reads its arguments and answers from a task on the run time, so that several calls can be
// under way at once and their argument rejections come from the task too.
using FromTask = async::Task<CommandOutcome> (*)(Call);

// Which alternative the handler holds decides how invoke_handler runs it, so a handler that must
// wait belongs to FromTask.
struct Command {
  std::string_view name;
  std::variant<AtOnce, FromTask> handler;
};

// Keep the size equal to the number of rows: an extra row does not compile, while a size too large
// leaves an entry with an empty name and a null handler that an empty command name would match.
// The order of rows does not matter to the lookup.
constexpr std::array<Command, 11> kCommands{{
    {"quit", &quit_command},
    {"unpair", &unpair_command},
    {"open_url", &open_url_command},
    {"get_state", &get_state_command},
    {"sign_in_oauth", &sign_in_oauth_command},
    {"set_autostart", &set_autostart_command},
    {"pair_with_code", &pair_with_code_command},
    {"sign_in_password", &sign_in_password_command},
    {"refresh_printers", &refresh_printers_command},
    {"start_reverse_pairing", &start_reverse_pairing_command},
    {"stop_reverse_pairing", &stop_reverse_pairing_command},
}};

// Owns the reply callback for as long as the body runs, since invoke_handler has returned by the
// time a slow command ends.
async::Task<void> answer_from_task(CommandReply reply, async::Task<CommandOutcome> body) {
  reply(co_await std::move(body));
}

}  // namespace

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  names.reserve(std::size(kCommands));
  for (const Command& command : kCommands) names.push_back(command.name);
  return names;
}

// False means the name is unknown and reply was not called. True means only that the command was
// found: its outcome, rejections included, goes through reply, possibly after this returns.
bool invoke_handler(const SharedPtr& shared, const AppPtr& app, const std::string& cmd,
                    const std::optional<json::Json>& args, CommandReply reply) {
  const auto command = std::ranges::find(kCommands, std::string_view(cmd), &Command::name);
  if (command == kCommands.end()) return false;
  // Takes the name from the table entry rather than from cmd, whose text may be gone while a task
  // still uses the view.
  Call call{command->name, shared, app, args};
  if (const AtOnce* at_once = std::get_if<AtOnce>(&command->handler)) {
    reply((*at_once)(call));
  } else {
    // The Call is moved into the handler's by-value parameter, so the task keeps its own arguments
    // and handles.
    auto body = std::get<FromTask>(command->handler)(std::move(call));
    app->runtime().spawn(answer_from_task(std::move(reply), std::move(body)));
  }
  return true;
}

}  // namespace tavrel::agent
