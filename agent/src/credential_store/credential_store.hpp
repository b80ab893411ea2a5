#pragma once

// The operating system's store of secrets, holding one device token per account under the
// application's identifier (service) and the account's computer id (user).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavrel::agent {

inline constexpr std::string_view kAppIdentifier = "com.morvandel.tavrel.agent";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Sets the secret of `user`, replacing one stored before.
  virtual Status set(const std::string& user, const std::string& secret) = 0;
  // The secret of `user`; none when nothing is stored for it, an error when the store
  // cannot be asked.
  virtual Result<std::optional<std::string>> get(const std::string& user) = 0;
  // Deletes the secret of `user` (and only that one); nothing stored is no failure.
  virtual Status remove(const std::string& user) = 0;
};

// The Secret Service of the session bus (libsecret), entries with the attributes
// "service" = `service` and "user" = the computer id. Without a session bus or a Secret
// Service every call fails quickly.
std::shared_ptr<CredentialStore> secret_service_store(
    std::string service = std::string(kAppIdentifier));

}  // namespace tavrel::agent
