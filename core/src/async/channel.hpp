#pragma once

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/runtime.hpp"
#include "async/waker.hpp"

namespace tavrel::async {

enum class TrySend { Ok, Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mu;
  std::deque<T> queue;
  const std::size_t capacity;
  bool closed = false;  // by close() on either end, or the receiver's drop
  std::size_t senders = 1;
  WakerList receivers;        // raised on send and close, and when the last sender goes
  WakerList senders_waiting;  // raised when room is made and on close

  // The receiver sees the end once nothing more can come.
  bool ended() const { return closed || senders == 0; }
};

// Unsubscribes a waker from a list under the state's lock when the wait ends in any way.
template <class State>
class ListGuard {
 public:
  ListGuard(State& s, WakerList State::*list, std::shared_ptr<Waker> w)
      : s_(s), list_(list), w_(std::move(w)) {}
  ~ListGuard() {
    std::lock_guard lock(s_.mu);
    (s_.*list_).remove(w_);
  }
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;

 private:
  State& s_;
  WakerList State::*list_;
  std::shared_ptr<Waker> w_;
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end of a bounded channel; copyable, thread-safe. The channel ends for the
// receiver when any end closes it or when the last sender is dropped.
template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the channel is full. False when it is closed or the receiver is gone; the
  // value is then dropped.
  Task<bool> send(T v) {
    for (;;) {
      auto w = std::make_shared<Waker>();
      {
        std::lock_guard lock(s_->mu);
        if (s_->closed) co_return false;
        if (s_->queue.size() < s_->capacity) {
          s_->queue.push_back(std::move(v));
          s_->receivers.wake_all();
          co_return true;
        }
        s_->senders_waiting.add(w);
      }
      detail::ListGuard guard(*s_, &detail::ChannelState<T>::senders_waiting, w);
      co_await w->wait();
    }
  }

  // Never waits. On Full or Closed the value is dropped.
  TrySend try_send(T v) {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return TrySend::Closed;
    if (s_->queue.size() >= s_->capacity) return TrySend::Full;
    s_->queue.push_back(std::move(v));
    s_->receivers.wake_all();
    return TrySend::Ok;
  }

  // Closes the channel for every end: sends fail from now on; the receiver still gets what
  // was queued before.
  void close() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->receivers.wake_all();
    s_->senders_waiting.wake_all();
  }

  // True once sends can no longer succeed (closed, or nobody receives).
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    if (--s_->senders == 0) s_->receivers.wake_all();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The receiving end; move-only, thread-safe. Dropping it closes the channel and drops what
// was still queued, so that later sends fail and the senders learn that nobody listens.
// Usable as a `select` source: ready when a value is queued or the channel has ended.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value; none once the channel has ended and every value queued before the end
  // was delivered. Cancel-safe: a cancelled recv takes nothing.
  Task<std::optional<T>> recv() {
    for (;;) {
      auto w = std::make_shared<Waker>();
      {
        std::lock_guard lock(s_->mu);
        if (auto v = take_locked()) co_return v;
        if (s_->ended()) co_return std::nullopt;
        s_->receivers.add(w);
      }
      detail::ListGuard guard(*s_, &detail::ChannelState<T>::receivers, w);
      co_await w->wait();
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    return take_locked();
  }

  // True when a recv would not wait: a value is queued, or the channel has ended.
  bool ready() const {
    std::lock_guard lock(s_->mu);
    return !s_->queue.empty() || s_->ended();
  }

  // True while a send waits for room: what a test looks for before it relies on a sender that
  // stands still.
  bool sender_waits() const {
    std::lock_guard lock(s_->mu);
    return !s_->senders_waiting.empty();
  }

  // True once the channel has ended and nothing is left to receive.
  bool is_finished() const {
    std::lock_guard lock(s_->mu);
    return s_->queue.empty() && s_->ended();
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->senders_waiting.wake_all();
    s_->receivers.wake_all();
  }

  void add_waker(std::shared_ptr<Waker> w) const {
    std::lock_guard lock(s_->mu);
    s_->receivers.add(std::move(w));
  }
  void remove_waker(const std::shared_ptr<Waker>& w) const {
    std::lock_guard lock(s_->mu);
    s_->receivers.remove(w);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  std::optional<T> take_locked() {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
    s_->senders_waiting.wake_all();
    return v;
  }

  void release() {
    if (!s_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    dropped.swap(s_->queue);
    s_->senders_waiting.wake_all();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A bounded multi-producer channel of `capacity` values (a capacity of 0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tavrel::async
