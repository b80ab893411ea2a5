#include "state/commands.hpp"

#include "json/record.hpp"
#include "release/link_check.hpp"
#include "state/code_pairing.hpp"
#include "state/qr_pairing.hpp"
#include "state/registry.hpp"
#include "state/sign_in.hpp"
#include "state/snapshot.hpp"
#include "state/status.hpp"
#include "state/unpair.hpp"

namespace tavrel::agent {

namespace {

using ArgError = Failure<std::string>;

ArgError invalid_args(std::string_view cmd, std::string_view key, const std::string& reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(cmd).append("`: ").append(reason);
  return {std::move(text)};
}

ArgError missing_key(std::string_view cmd, std::string_view key) {
  std::string reason = "command ";
  reason.append(cmd).append(" missing required key ").append(key);
  return invalid_args(cmd, key, reason);
}

// The member `key`, or none when it is absent (or there is no argument object at all).
const json::Json* find_arg(const std::optional<json::Json>& args, std::string_view key) {
  if (!args || !args->is_object()) return nullptr;
  auto it = args->find(key);
  return it == args->end() ? nullptr : &*it;
}

template <class T>
Result<T, std::string> required_arg(std::string_view cmd, const std::optional<json::Json>& args,
                                    std::string_view key) {
  const json::Json* value = find_arg(args, key);
  if (!value) return missing_key(cmd, key);
  auto read = json::Reader<T>::read(*value);
  if (!read) return invalid_args(cmd, key, read.error().message());
  return std::move(read).value();
}

CommandOutcome resolved() {
  return json::OrderedJson(nullptr);
}

CommandOutcome settle(const TextResult& result) {
  if (!result) return Failure<std::string>{result.error()};
  return resolved();
}

// Commands that run as tasks: the arguments are read inside the task, so their rejections come
// from it too.
void run_task(const AppPtr& app, CommandReply reply,
              std::function<async::Task<CommandOutcome>()> body) {
  app->runtime().spawn([](CommandReply reply,
                          std::function<async::Task<CommandOutcome>()> body) -> async::Task<void> {
    reply(co_await body());
  }(std::move(reply), std::move(body)));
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
         shell::is_allowed_download_link(url, shell::default_link_rules());
}

bool invoke_handler(const SharedPtr& shared, const AppPtr& app, const std::string& cmd,
                    const std::optional<json::Json>& args, CommandReply reply) {
  if (cmd == "quit") {
    app->runtime().spawn(shutdown_and_exit(app, shared));
    reply(resolved());
    return true;
  }
  if (cmd == "open_url") {
    auto url = string_arg(cmd, args, "url");
    if (!url) return reply(Failure<std::string>{url.error()}), true;
    if (!is_openable_url(*url)) return reply(Failure<std::string>{"invalid url"}), true;
    if (auto opened = app->open_external_url(*url); !opened) {
      return reply(Failure<std::string>{opened.error().message()}), true;
    }
    reply(resolved());
    return true;
  }
  if (cmd == "get_state") {
    reply(CommandOutcome(snapshot_to_json(build_snapshot(*shared, *app))));
    return true;
  }
  if (cmd == "set_autostart") {
    auto enabled = bool_arg(cmd, args, "enabled");
    if (!enabled) return reply(Failure<std::string>{enabled.error()}), true;
    if (auto set = app->set_autostart(*enabled); !set) {
      return reply(Failure<std::string>{set.error().message()}), true;
    }
    refresh_status(shared, app);
    reply(resolved());
    return true;
  }
  if (cmd == "refresh_printers") {
    app->runtime().spawn(broadcast_refresh_printers(app, shared));
    reply(resolved());
    return true;
  }
  if (cmd == "stop_reverse_pairing") {
    shared->guarded.lock()->reverse.reset();
    refresh_status(shared, app);
    reply(resolved());
    return true;
  }

  if (cmd == "unpair") {
    run_task(app, std::move(reply), [shared, app, args]() -> async::Task<CommandOutcome> {
      auto id = string_arg("unpair", args, "computerId");
      if (!id) co_return Failure<std::string>{id.error()};
      co_await unpair(app, shared, *id);
      co_return resolved();
    });
    return true;
  }
  if (cmd == "sign_in_oauth") {
    run_task(app, std::move(reply), [shared, app, args]() -> async::Task<CommandOutcome> {
      auto provider = string_arg("sign_in_oauth", args, "provider");
      if (!provider) co_return Failure<std::string>{provider.error()};
      auto name = optional_string_arg("sign_in_oauth", args, "name");
      if (!name) co_return Failure<std::string>{name.error()};
      co_return settle(co_await sign_in_oauth(app, shared, *provider, *name));
    });
    return true;
  }
  if (cmd == "pair_with_code") {
    run_task(app, std::move(reply), [shared, app, args]() -> async::Task<CommandOutcome> {
      auto code = string_arg("pair_with_code", args, "code");
      if (!code) co_return Failure<std::string>{code.error()};
      auto name = optional_string_arg("pair_with_code", args, "name");
      if (!name) co_return Failure<std::string>{name.error()};
      co_return settle(co_await pair_by_code(app, shared, *code, *name));
    });
    return true;
  }
  if (cmd == "sign_in_password") {
    run_task(app, std::move(reply), [shared, app, args]() -> async::Task<CommandOutcome> {
      auto email = string_arg("sign_in_password", args, "email");
      if (!email) co_return Failure<std::string>{email.error()};
      auto password = string_arg("sign_in_password", args, "password");
      if (!password) co_return Failure<std::string>{password.error()};
      auto name = optional_string_arg("sign_in_password", args, "name");
      if (!name) co_return Failure<std::string>{name.error()};
      co_return settle(co_await sign_in_password(app, shared, *email, *password, *name));
    });
    return true;
  }
  if (cmd == "start_reverse_pairing") {
    run_task(app, std::move(reply), [shared, app]() -> async::Task<CommandOutcome> {
      co_return settle(co_await begin_reverse_pairing(app, shared));
    });
    return true;
  }
  return false;
}

}  // namespace tavrel::agent
