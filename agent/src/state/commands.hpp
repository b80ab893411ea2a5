#pragma once

// The one dispatcher of the page's commands, whatever carries them: the shell hands over a
// command's name and its argument object and gets the command's JSON value or its rejection
// text through the reply.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/json.hpp"
#include "state/shared.hpp"

namespace tavrel::agent {

// A command's outcome: its JSON value (key order kept: `get_state` answers with the snapshot's
// fixed order), or the text for the user.
using CommandOutcome = Result<json::OrderedJson, std::string>;
// Settles one call; called exactly once, from any thread.
using CommandReply = std::function<void(CommandOutcome)>;

// Matches `cmd` exactly against the eleven commands. An unknown name returns false without
// calling `reply` (the shell then rejects with "Command {} not found"). The commands that answer
// at once have replied when this returns; the others reply from their task on the run time.
// `args` is none when the page passed no argument object.
bool invoke_handler(const SharedPtr& shared, const AppPtr& app, const std::string& cmd,
                    const std::optional<json::Json>& args, CommandReply reply);

// The names invoke_handler answers to, in its table's order.
std::vector<std::string_view> command_names();

// The shell's argument readers: "invalid args `{key}` for command `{cmd}`: {reason}", the reason
// being "command {cmd} missing required key {key}" or the reader's type message.
Result<std::string, std::string> string_arg(std::string_view cmd,
                                            const std::optional<json::Json>& args,
                                            std::string_view key);
Result<bool, std::string> bool_arg(std::string_view cmd, const std::optional<json::Json>& args,
                                   std::string_view key);
// Absent and null both give none.
Result<std::optional<std::string>, std::string> optional_string_arg(
    std::string_view cmd, const std::optional<json::Json>& args, std::string_view key);

// Only links that begin with exactly "https://" and pass the release-link rule of the tray
// (release/link_check.hpp) may leave the page.
bool is_openable_url(std::string_view url);

}  // namespace tavrel::agent
