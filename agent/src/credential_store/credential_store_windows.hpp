#pragma once

// The Windows Credential Manager as the agent's credential store (built only for Windows).

#include <memory>
#include <string>

#include "credential_store/credential_store.hpp"

namespace tavrel::agent {

// Generic credentials of the current user, one per (service, user) pair: target name
// "{service}:{user}", user name = the computer id, blob = the secret's UTF-8 bytes as given.
// The service holds no ":", so no two pairs share a target name.
std::shared_ptr<CredentialStore> credential_manager_store(
    std::string service = std::string(kAppIdentifier));

}  // namespace tavrel::agent
