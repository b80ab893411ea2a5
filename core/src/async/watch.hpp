#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/runtime.hpp"
#include "async/waker.hpp"

namespace tavrel::async {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}

  std::mutex mu;
  T value;
  std::uint64_t version = 0;  // counts sends
  std::size_t senders = 1;
  WakerList wakers;
};

}  // namespace detail

template <class T>
class WatchReceiver;

// The writing end of a single-value change channel; copyable. The channel closes for its
// receivers when the last sender is dropped.
template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~WatchSender() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    if (--s_->senders == 0) s_->wakers.wake_all();
  }

  // Replaces the value; every send is a change, also when the value is equal.
  void send(T v) {
    std::optional<T> old;  // destroyed outside the lock
    std::lock_guard lock(s_->mu);
    old.emplace(std::exchange(s_->value, std::move(v)));
    ++s_->version;
    s_->wakers.wake_all();
  }

  // Changes the value in place under the channel's lock, then marks it changed (also when
  // `f` left it equal). `f` must not touch the channel.
  template <class F>
  void send_modify(F&& f) {
    std::lock_guard lock(s_->mu);
    std::forward<F>(f)(s_->value);
    ++s_->version;
    s_->wakers.wake_all();
  }

  // Another receiver, which has seen the current value.
  WatchReceiver<T> subscribe() const;

  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}

  std::shared_ptr<detail::WatchState<T>> s_;
};

// A reader of the latest value; copyable (a copy has seen what the original has seen). A
// receiver may skip values but never misses the last one. Usable as a `select` source: ready
// when there is an unseen change or the sender is gone; take the change with
// `borrow_and_mark()`.
//
// `borrow()` reads without marking; `changed()` and `borrow_and_mark()` mark the latest value
// as seen.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : s_(o.s_), seen_(o.seen_version()) {}
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) {
      auto seen = o.seen_version();
      s_ = o.s_;
      std::lock_guard lock(s_->mu);
      seen_ = seen;
    }
    return *this;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // True as soon as there is a change this receiver has not seen (and marks it seen); false
  // once the sender is gone and nothing unseen remains. Cancel-safe.
  Task<bool> changed() {
    for (;;) {
      auto w = std::make_shared<Waker>();
      {
        std::lock_guard lock(s_->mu);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return true;
        }
        if (s_->senders == 0) co_return false;
        s_->wakers.add(w);
      }
      Unsubscribe guard{s_, w};
      co_await w->wait();
    }
  }

  // A copy of the latest value, not marking it seen.
  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  // A copy of the latest value, marking it seen.
  T borrow_and_mark() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(s_->mu);
    return s_->version != seen_;
  }
  // The sender is gone (values already sent can still be read).
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0;
  }
  // A `changed()` would not wait.
  bool ready() const {
    std::lock_guard lock(s_->mu);
    return s_->version != seen_ || s_->senders == 0;
  }

  void add_waker(std::shared_ptr<Waker> w) const {
    std::lock_guard lock(s_->mu);
    s_->wakers.add(std::move(w));
  }
  void remove_waker(const std::shared_ptr<Waker>& w) const {
    std::lock_guard lock(s_->mu);
    s_->wakers.remove(w);
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : s_(std::move(s)), seen_(seen) {}

  std::uint64_t seen_version() const {
    std::lock_guard lock(s_->mu);
    return seen_;
  }

  struct Unsubscribe {
    std::shared_ptr<detail::WatchState<T>> s;
    std::shared_ptr<Waker> w;
    ~Unsubscribe() {
      std::lock_guard lock(s->mu);
      s->wakers.remove(w);
    }
  };

  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;  // guarded by the state's mutex
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(s_->mu);
  return WatchReceiver<T>(s_, s_->version);
}

// A single-value change channel holding `initial`. The receiver made with it has seen the
// initial value only: a send made before its first wait is a change it will see.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace tavrel::async
