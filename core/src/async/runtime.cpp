#include "async/runtime.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "async/clock.hpp"
#include "common/log.hpp"

namespace tavrel::async {

namespace asio = boost::asio;

namespace {

// A context run by one thread, which tells Asio so (concurrency hint 1): work posted from its
// worker stays in that worker's queue and wakes nobody. Its shutdown is public so that the run
// time can shut every context down before it destroys any.
class WorkerContext final : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

struct Worker {
  WorkerContext io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

}  // namespace

class Runtime::Workers {
 public:
  explicit Workers(std::size_t count) {
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto& w = *workers_.emplace_back(std::make_unique<Worker>());
      w.thread = std::thread([&io = w.io] { io.run(); });
    }
  }

  // A coroutine destroyed with one context may wake a waiter of another, which then goes with
  // that context's shutdown: so all are shut down before the first is destroyed.
  ~Workers() {
    for (auto& w : workers_) w->io.shutdown();
  }

  Executor next() {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[i]->io.get_executor();
  }

  void stop() {
    for (auto& w : workers_) {
      w->work.reset();
      w->io.stop();
    }
  }

  void join() {
    for (auto& w : workers_) {
      if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) {
        w->thread.join();
      }
    }
  }

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(std::make_unique<Workers>(workers == 0 ? 1 : workers)),
      blocking_(blocking_threads == 0 ? 1 : blocking_threads) {}

Runtime::~Runtime() {
  stop();
  join();
}

Executor Runtime::executor() {
  return workers_->next();
}

void Runtime::spawn(Task<void> task) {
  spawn_on(executor(), std::move(task));
}

void Runtime::stop() {
  workers_->stop();
}

void Runtime::join() {
  workers_->join();
  if (joined_) return;
  joined_ = true;
  // The workers are gone, so nothing queues blocking work any more: the pool's own join returns
  // once what was queued before has run. Past the limit the pool is stopped, which drops what
  // is still queued and lets the join wait only for the calls that run.
  std::jthread limit([this](const std::stop_token& drained) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, drained, kBlockingDrainLimit, [] { return false; });
    if (!drained.stop_requested()) blocking_.stop();
  });
  blocking_.join();
  limit.request_stop();
}

void spawn_on(const Executor& where, Task<void> task) {
  asio::co_spawn(where, std::move(task), [](const std::exception_ptr& e) {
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

Task<void> sleep(std::chrono::steady_clock::duration d) {
  Timer timer(co_await asio::this_coro::executor, d);
  const detail::PendingDeadline waiting(timer.expiry());
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tavrel::async
