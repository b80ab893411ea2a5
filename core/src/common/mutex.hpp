#pragma once

// A value that can only be reached while its mutex is held.

#include <mutex>
#include <utility>

namespace tavrel {

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    explicit Guard(Mutex& m) : lock_(m.mu_), value_(&m.value_) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    void unlock() { lock_.unlock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  [[nodiscard]] Guard lock() { return Guard(*this); }

 private:
  std::mutex mu_;
  T value_{};
};

}  // namespace tavrel
