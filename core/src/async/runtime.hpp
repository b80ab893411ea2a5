#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "common/result.hpp"

namespace tavrel::async {

template <class T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// The blocking pool is shared by every account. One account's engine has at most one
// blocking call per running job (4) and one for its printers report or refresh; printer calls
// are time-limited (a CUPS request gives up after seconds of silence). Sixteen threads leave
// room for the other accounts while one account's print server is slow to answer.
inline constexpr std::size_t kBlockingThreads = 16;

// How long the end of the run time lets the blocking pool finish what was queued before it: a
// journal or account write waiting behind slower calls still reaches the disk at a quit, and a
// print server that stops answering cannot hold the exit for longer than this.
inline constexpr std::chrono::milliseconds kBlockingDrainLimit{1500};

// The run time: a few worker threads for coroutines, each running an io_context of its own, and
// a separate pool for calls that block (printer back end, file digests, secret store), so that
// no blocking call ever holds a worker. A worker alone serves its context: a socket's event, a
// timer or a coroutine woken by another on the same worker is handled by the thread that saw
// it, and no second thread is woken to watch the sockets meanwhile. A coroutine stays on the
// worker it was spawned on; whatever it spawns on its own executor stays there too.
class Runtime {
 public:
  explicit Runtime(std::size_t workers = 2, std::size_t blocking_threads = kBlockingThreads);
  ~Runtime();  // stops and joins
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the next worker, in turn.
  Executor executor();
  boost::asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a detached coroutine on the next worker (see `spawn_on`).
  void spawn(Task<void> task);

  // Stops the workers; coroutines still suspended are destroyed with the contexts. The
  // blocking pool is stopped by `join`, after it has run the calls queued before, for at most
  // `kBlockingDrainLimit`; a call still queued then is dropped, one that runs is awaited. Both
  // calls are idempotent and safe to call from any thread but a worker or the blocking pool
  // (join).
  void stop();
  void join();

 private:
  class Workers;
  std::unique_ptr<Workers> workers_;
  bool joined_ = false;
  // Declared after the workers so that it goes first: its queued calls hold coroutines of the
  // workers' contexts.
  boost::asio::thread_pool blocking_;
};

// Starts a detached coroutine on `where`. An exception escaping it is logged; it never
// terminates the program.
void spawn_on(const Executor& where, Task<void> task);

// Suspends the calling coroutine for `d` without holding a thread.
Task<void> sleep(std::chrono::steady_clock::duration d);

namespace detail {

template <class R>
struct BlockingResult {
  using type = Result<R>;
};
template <>
struct BlockingResult<void> {
  using type = Status;
};
template <class X, class E>
struct BlockingResult<Result<X, E>> {
  using type = Result<X, E>;
};

// Calls `f` and turns whatever it gives, or throws, into the task's result.
template <class R, class F>
R call_blocking(F& f) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return R();
    } else {
      return R(f());
    }
  } catch (const std::exception& e) {
    return Fail(Error(std::string("blocking task failed: ") + e.what()));
  } catch (...) {
    return Fail(Error("blocking task failed: unknown exception"));
  }
}

}  // namespace detail

// Runs `f()` on the blocking pool and resumes the caller on its own executor. A `Result<X>`
// from `f` is handed through; a plain `X` becomes `Result<X>` and void becomes `Status`; an
// exception thrown by `f` becomes the error "blocking task failed: <what>". The blocking work
// cannot be cancelled: once started it runs to its end.
template <class F>
auto run_blocking(boost::asio::thread_pool& pool, F f)
    -> Task<typename detail::BlockingResult<std::invoke_result_t<F&>>::type> {
  using R = typename detail::BlockingResult<std::invoke_result_t<F&>>::type;
  namespace asio = boost::asio;
  // The frame outlives the blocking work: it stays suspended until the handler is posted.
  std::optional<R> out;
  auto pool_ex = pool.get_executor();
  // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
  auto initiate = [pool_ex, out = &out, f = &f](auto handler) {
    // The guard keeps the caller's io_context running while the work is away.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool_ex, [out, f, handler = std::move(handler), work = std::move(work)]() mutable {
      out->emplace(detail::call_blocking<R>(*f));
      auto ex = work.get_executor();
      work.reset();
      asio::post(ex, std::move(handler));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                        asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace tavrel::async
