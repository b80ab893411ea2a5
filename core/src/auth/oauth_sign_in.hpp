#pragma once

// The body of the interface command `sign_in_oauth`: browser sign-in, direct pairing with the
// session's access token, and storing the account. Ends with nothing or the user's text.

#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "api/backend_config.hpp"
#include "api/records.hpp"
#include "async/runtime.hpp"
#include "auth/provider_sign_in.hpp"
#include "auth/sign_in_host.hpp"

namespace tavrel::auth {

struct OAuthSignInOptions {
  SignInLimits limits;
  api::ApiClientOptions api;
};

// `name` is the computer name already clipped (clip_computer_name of the agent core).
async::Task<Result<void, std::string>> sign_in_oauth(SignInHost& host, api::BackendConfig config,
                                                     api::DeviceInfo device, std::string provider,
                                                     std::optional<std::string> name,
                                                     OAuthSignInOptions options = {});

}  // namespace tavrel::auth
