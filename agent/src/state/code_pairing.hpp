#pragma once

// Pairing with the six-digit code that the account's phone app shows. The session opened at the
// backend is kept between commands, so a wrong code and the right one run against one session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "common/result.hpp"
#include "json/json.hpp"
#include "state/shared.hpp"
#include "state/user_text.hpp"

namespace tavrel::agent {

// The ASCII digits of what the user typed, when there are exactly six of them.
std::optional<std::string> code_digits(std::string_view typed);

// The attempts an "invalid_code" reply leaves: its "attempts_left" when that is a JSON integer
// of zero or more, else 0.
std::uint64_t attempts_left(const json::Json& body);

// The body of `pair_with_code`: nothing on success, else the text for the user.
async::Task<TextResult> pair_by_code(AppPtr app, SharedPtr shared, std::string code,
                                     std::optional<std::string> name);

}  // namespace tavrel::agent
