#pragma once

// An in-memory credential store for tests, which can be told to refuse.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "credential_store/credential_store.hpp"

namespace tavrel::test {

class MemoryCredentials final : public agent::CredentialStore {
 public:
  Status set(const std::string& user, const std::string& secret) override {
    {
      // A held store stands for an unlock prompt or D-Bus's time-out: 10 s at most.
      std::unique_lock lock(hold_mu_);
      ++sets_entered_;
      hold_cv_.notify_all();
      hold_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_; });
      ++sets_left_;
    }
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

  // Every set() waits until release_sets() (10 s at most).
  void hold_sets() {
    std::lock_guard lock(hold_mu_);
    held_ = true;
  }
  void release_sets() {
    {
      std::lock_guard lock(hold_mu_);
      held_ = false;
    }
    hold_cv_.notify_all();
  }
  // Waits until `count` calls of set() have begun.
  bool wait_for_sets(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(hold_mu_);
    return hold_cv_.wait_for(lock, timeout, [&] { return sets_entered_ >= count; });
  }

  // The calls of set() that have come out of their hold.
  std::size_t sets_left() {
    std::lock_guard lock(hold_mu_);
    return sets_left_;
  }

  bool refuse_set = false;
  std::map<std::string, std::string> secrets;

 private:
  std::mutex mu_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool held_ = false;
  std::size_t sets_entered_ = 0;
  std::size_t sets_left_ = 0;
};

}  // namespace tavrel::test
