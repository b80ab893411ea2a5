#include "async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"

namespace tavrel::async {

namespace asio = boost::asio;

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : blocking_(blocking_threads == 0 ? 1 : blocking_threads), work_(io_.get_executor()) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  stop();
  join();
}

Executor Runtime::executor() {
  return io_.get_executor();
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::get("tavrel_core::async")->error("task failed: {}", ex.what());
    } catch (...) {
      log::get("tavrel_core::async")->error("task failed: unknown exception");
    }
  });
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  blocking_.stop();
}

void Runtime::join() {
  for (auto& t : workers_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  blocking_.join();
}

Task<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tavrel::async
