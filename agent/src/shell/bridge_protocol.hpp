#pragma once

// The native side of the page bridge, as pure decisions: what a message from the page holds,
// whether it may reach the agent's commands, the reply envelope and the event script.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/json.hpp"

namespace tavrel::shell {

// A command's outcome: its JSON result, or the text for the user.
using CommandOutcome = Result<json::OrderedJson, std::string>;
// Settles one page call; callable once, from any thread.
using CommandReply = std::function<void(CommandOutcome)>;
// The agent's dispatcher. Returns false, without calling `reply`, for a name that is none of
// its commands (the bridge then rejects with "Command {} not found").
using CommandHandler = std::function<bool(
    const std::string& cmd, const std::optional<json::Json>& args, CommandReply reply)>;

struct BridgeMessage {
  std::string cmd;
  std::optional<json::Json> args;  // none when the page passed no argument object
  std::string token;               // the bridge's per-process token
};

// The page's message as JSON text; an error text when it is not {cmd: string, ...}.
Result<BridgeMessage, std::string> read_bridge_message(std::string_view json_text);

// True when `uri` lies under `origin` (the origin itself, or followed by "/", "?" or "#").
bool is_own_origin(std::string_view uri, std::string_view origin);

// Why a call is refused ("Command {} not allowed by ACL"), or none when it may go on to the
// agent's dispatcher: it must come from a page of the program's own origin that the bridge
// prepared (the token), and the page is granted no shell service of its own.
std::optional<std::string> refuse_call(const BridgeMessage& message, std::string_view page_uri,
                                       std::string_view origin, std::string_view token);

std::string not_found_text(std::string_view cmd);

// {"ok": value} or {"err": "text"}, the only two replies the bridge script understands.
std::string reply_envelope(const CommandOutcome& outcome);

// The script that hands an event to the page's listeners. `payload_json` is JSON text; the two
// line separators JSON allows raw are escaped so that any script engine reads it as one literal.
std::string emit_script(std::string_view event, std::string_view payload_json);

// The bridge script as injected: the page engineer's bridge with this process's token.
std::string bridge_user_script(std::string_view bridge_source, std::string_view token);

// A random token of 32 hex digits.
std::string new_bridge_token();

}  // namespace tavrel::shell
