#pragma once

// Pairing after a sign-in: with the service's e-mail and password, or through the system
// browser (Google, Apple). The computer is paired directly with the signed-in user's account.

#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "state/shared.hpp"
#include "state/user_text.hpp"

namespace tavrel::agent {

// `name` is the computer name as the page sent it (clipped here).
async::Task<TextResult> sign_in_password(AppPtr app, SharedPtr shared, std::string email,
                                         std::string password, std::optional<std::string> name);

async::Task<TextResult> sign_in_oauth(AppPtr app, SharedPtr shared, std::string provider,
                                      std::optional<std::string> name);

}  // namespace tavrel::agent
