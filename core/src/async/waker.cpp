#include "async/waker.hpp"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tavrel::async {

namespace asio = boost::asio;

void Waker::wake() {
  std::lock_guard lock(mu_);
  raised_ = true;
  if (timer_) timer_->cancel();
}

bool Waker::take() {
  std::lock_guard lock(mu_);
  return std::exchange(raised_, false);
}

asio::awaitable<bool> Waker::wait(std::optional<Clock::time_point> deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           deadline.value_or(Clock::time_point::max()));
  // However the wait ends (also when the coroutine is destroyed while suspended), nobody may
  // touch the timer after this frame has gone.
  struct Detach {
    Waker& w;
    ~Detach() {
      std::lock_guard lock(w.mu_);
      w.timer_ = nullptr;
    }
  } detach{*this};

  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, &timer](auto handler) {
        // Starting the wait under the lock closes the gap between "not raised" and "waiting":
        // a raise either came before (the wait ends at once) or cancels the pending wait.
        std::lock_guard lock(mu_);
        if (raised_) timer.expires_at(Clock::time_point::min());
        timer_ = &timer;
        timer.async_wait(std::move(handler));
      },
      token);

  std::lock_guard lock(mu_);
  timer_ = nullptr;
  if (std::exchange(raised_, false)) co_return true;
  if (ec == asio::error::operation_aborted) {
    throw boost::system::system_error(ec);  // cancelled from outside, not raised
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
