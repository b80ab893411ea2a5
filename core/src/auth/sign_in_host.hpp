#pragma once

// What the browser sign-in needs of the desktop shell and the agent core. The agent implements
// it; tests fake it.

#include <string>

#include "api/pairing.hpp"
#include "async/runtime.hpp"
#include "common/result.hpp"

namespace tavrel::auth {

class SignInHost {
 public:
  virtual ~SignInHost() = default;
  // Hands the URL to the system's default handler (never a shell). Its failure text reaches
  // the user unchanged.
  virtual Status open_external_url(const std::string& url) = 0;
  // Shows, restores and focuses the main window; failures are ignored.
  virtual void show_main_window() = 0;
  // Stores the paired account and starts its engine; the failure is a text in the user's
  // language.
  virtual async::Task<Result<void, std::string>> register_account(api::PairingResult result) = 0;
};

}  // namespace tavrel::auth
