#pragma once

// The step that ends every way of pairing: the backend's answer becomes a stored account with
// a running engine.

#include "api/pairing.hpp"
#include "async/runtime.hpp"
#include "state/shared.hpp"

namespace tavrel::agent {

// Stores the device token (credential store, else the token file) and the record, retires the
// legacy token file, clears the QR pairing and the notice and starts the account's engine.
// Failure: the store's error text alone (a file write's system text); nothing of the shared
// state changes and no engine starts. The store's work runs on the blocking pool.
async::Task<Status> register_account(SharedPtr shared, AppPtr app, api::PairingResult result);

}  // namespace tavrel::agent
