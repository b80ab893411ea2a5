#pragma once

// Pairing by QR code: the backend hands out a code, the window shows it with its QR picture,
// and a poll collects the account once the phone has claimed the code.

#include <string>

#include "async/runtime.hpp"
#include "state/shared.hpp"
#include "state/user_text.hpp"

namespace tavrel::agent {

// The body of `start_reverse_pairing`: asks for a code, shows it in place of any earlier one
// and starts its poll. A failed start leaves the pairing shown before, and its poll, as they
// were.
async::Task<TextResult> begin_reverse_pairing(AppPtr app, SharedPtr shared);

// Asks every `qr_poll_period` whether the phone has used the code, for as long as the shown
// pairing is the one of `poll_secret`. Request failures are retried silently.
async::Task<void> poll_reverse_pairing(AppPtr app, SharedPtr shared, std::string poll_secret);

}  // namespace tavrel::agent
