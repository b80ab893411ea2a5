#pragma once

// An in-memory credential store for tests, which can be told to refuse.

#include <map>
#include <mutex>

#include "credential_store.hpp"

namespace tavrel::test {

class MemoryCredentials final : public agent::CredentialStore {
 public:
  Status set(const std::string& user, const std::string& secret) override {
    std::lock_guard lock(mu_);
    if (refuse_set) return Fail("the store refused");
    secrets[user] = secret;
    return {};
  }
  Result<std::optional<std::string>> get(const std::string& user) override {
    std::lock_guard lock(mu_);
    auto it = secrets.find(user);
    if (it == secrets.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status remove(const std::string& user) override {
    std::lock_guard lock(mu_);
    secrets.erase(user);
    return {};
  }
  std::optional<std::string> secret(const std::string& user) {
    std::lock_guard lock(mu_);
    auto it = secrets.find(user);
    if (it == secrets.end()) return std::nullopt;
    return it->second;
  }

  bool refuse_set = false;
  std::map<std::string, std::string> secrets;

 private:
  std::mutex mu_;
};

}  // namespace tavrel::test
