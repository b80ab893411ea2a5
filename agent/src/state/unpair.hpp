#pragma once

// Removing one paired account from this computer.

#include <string>

#include "async/runtime.hpp"
#include "state/shared.hpp"

namespace tavrel::agent {

// Tells the backend (its outcome dropped), stops the engine, removes the stored account and its
// token, drops the slot and refreshes. An unknown `computer_id` only refreshes. A pairing of the
// same computer made while the call was under way keeps its slot and stored account. Never fails.
async::Task<void> unpair(AppPtr app, SharedPtr shared, std::string computer_id);

}  // namespace tavrel::agent
