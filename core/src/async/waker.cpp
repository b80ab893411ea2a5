#include "async/waker.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

namespace tavrel::async {

namespace asio = boost::asio;

struct Waker::Resume {
  virtual ~Resume() = default;
  // Hands the waiter its outcome on its own executor, after the caller's handler: from a
  // worker of that executor the waiter then runs on the same thread, without waking another.
  virtual void resume(Outcome outcome) = 0;
};

namespace {

template <class Handler>
class ResumeOf final : public Waker::Resume {
 public:
  ResumeOf(Handler handler, const asio::any_io_executor& ex)
      : handler_(std::move(handler)),
        slot_(asio::get_associated_cancellation_slot(handler_)),
        work_(asio::prefer(ex, asio::execution::outstanding_work.tracked)) {}

  void resume(Waker::Outcome outcome) override {
    asio::defer(work_, [handler = std::move(handler_), slot = slot_, outcome]() mutable {
      slot.clear();  // on the waiter's executor, where its cancellations are emitted
      std::move(handler)(outcome);
    });
  }

 private:
  Handler handler_;
  asio::associated_cancellation_slot_t<Handler> slot_;
  asio::any_io_executor work_;  // a suspended wait is work of its io_context, as a timer is
};

}  // namespace

struct Waker::CancelWait {
  CancelWait(std::weak_ptr<Waker> w, std::uint64_t s) : waker(std::move(w)), serial(s) {}
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    if (auto w = waker.lock()) w->finish(serial, Outcome::Cancelled);
  }
  std::weak_ptr<Waker> waker;
  std::uint64_t serial;
};

namespace detail {

// The suspended waits of one execution context, so that they go with it: its shutdown destroys
// every waiter's continuation, as it destroys the handlers of all its pending operations.
class WaitRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& context) : service(context) {}

  // False once the context is shutting down: the wait is then abandoned at once.
  bool add(std::shared_ptr<Waker> w) {
    std::lock_guard lock(mu_);
    if (shut_down_) return false;
    w->registry_index_ = waiting_.size();
    waiting_.push_back(std::move(w));
    return true;
  }

  void remove(Waker& w) {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    std::size_t i = w.registry_index_;
    if (i >= waiting_.size() || waiting_[i].get() != &w) return;
    if (i + 1 != waiting_.size()) {
      waiting_[i] = std::move(waiting_.back());
      waiting_[i]->registry_index_ = i;
    }
    waiting_.pop_back();
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Waker>> waiting;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      waiting.swap(waiting_);
    }
    for (const auto& w : waiting) {
      std::unique_ptr<Waker::Resume> resume;
      {
        std::lock_guard lock(w->mu_);
        resume = std::move(w->resume_);
      }
      resume.reset();  // outside the lock: this destroys the suspended coroutine
    }
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Waker>> waiting_;
  bool shut_down_ = false;
};

asio::execution_context::id WaitRegistry::id;

}  // namespace detail

Waker::Waker() = default;
Waker::~Waker() = default;

void Waker::wake() {
  std::unique_ptr<Resume> resume;
  {
    std::lock_guard lock(mu_);
    raised_ = true;
    resume = std::move(resume_);
  }
  if (resume) resume->resume(Outcome::Raised);
}

bool Waker::take() {
  std::lock_guard lock(mu_);
  return std::exchange(raised_, false);
}

void Waker::finish(std::uint64_t serial, Outcome outcome) {
  std::unique_ptr<Resume> resume;
  {
    std::lock_guard lock(mu_);
    if (serial != serial_) return;
    resume = std::move(resume_);
  }
  if (resume) resume->resume(outcome);
}

Task<bool> Waker::wait(std::optional<Clock::time_point> deadline) {
  {
    std::lock_guard lock(mu_);
    if (std::exchange(raised_, false)) co_return true;
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto& registry =
      asio::use_service<detail::WaitRegistry>(asio::query(ex, asio::execution::context));
  std::optional<Timer> timer;  // only for a deadline
  std::optional<detail::PendingDeadline> waiting;

  auto initiate = [this, &ex, &registry, &timer, &waiting, deadline](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<Resume> resume = std::make_unique<ResumeOf<Handler>>(std::move(handler), ex);
    // Everything under the lock: a raise either came before (the wait ends at once) or finds
    // the continuation stored, with its deadline and its cancellation in place.
    std::unique_lock lock(mu_);
    const std::uint64_t serial = ++serial_;
    if (raised_) {
      lock.unlock();
      resume->resume(Outcome::Raised);  // the raise is taken after the wait
      return;
    }
    if (!registry.add(shared_from_this())) {
      lock.unlock();
      return;  // the context is going: the wait is abandoned with it
    }
    if (slot.is_connected()) slot.template emplace<CancelWait>(weak_from_this(), serial);
    if (deadline) {
      waiting.emplace(*deadline);
      timer.emplace(ex, *deadline);
      timer->async_wait([w = weak_from_this(), serial](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto waker = w.lock()) waker->finish(serial, Outcome::TimedOut);
      });
    }
    resume_ = std::move(resume);
  };
  const Outcome outcome =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
          std::move(initiate), asio::use_awaitable);
  waiting.reset();
  registry.remove(*this);

  std::lock_guard lock(mu_);
  if (std::exchange(raised_, false)) co_return true;
  if (outcome == Outcome::Cancelled) {
    // Cancelled from outside, not raised.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return false;
}

void WakerList::remove(const std::shared_ptr<Waker>& w) {
  auto it = std::find(list_.begin(), list_.end(), w);
  if (it != list_.end()) {
    *it = std::move(list_.back());
    list_.pop_back();
  }
}

}  // namespace tavrel::async
