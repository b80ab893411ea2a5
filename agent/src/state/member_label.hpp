#pragma once

// The text of one member of a session reply, as the account's card shows it.

#include <optional>
#include <string>

#include "json/json.hpp"

namespace tavrel::agent {

// The label of one member of a session reply: its "email", marked when "paused" is true; none
// for anything that is not an object with a string "email".
std::optional<std::string> member_label(const json::Json& member);

}  // namespace tavrel::agent
