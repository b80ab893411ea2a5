#include "auth/loopback.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "async/clock.hpp"
#include "auth/callback.hpp"
#include "auth/verifier.hpp"

namespace tavrel::auth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kReadLimit = 8192;
constexpr int kBacklog = 128;
constexpr std::size_t kMaxConnections = 32;

Error socket_error(const boost::system::error_code& ec) {
  return Error(ec.message());
}

void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

Result<LoopbackListener> LoopbackListener::open(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return Fail(socket_error(ec));
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return Fail(socket_error(ec));
  return LoopbackListener(std::move(acceptor), local.port());
}

void LoopbackListener::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

namespace {

// What the connections being served share with the accepting loop. Everything runs on one
// strand, so nothing here needs a lock.
struct Waiting {
  bool claimed = false;                        // a callback is being answered
  std::optional<Result<std::string>> outcome;  // set once that answer is written
  std::vector<std::shared_ptr<tcp::socket>> open;
  tcp::acceptor* acceptor = nullptr;  // cleared once the wait is over

  void forget(const std::shared_ptr<tcp::socket>& socket) { std::erase(open, socket); }
  void close_all() {
    for (auto& socket : open) close_quietly(*socket);
    open.clear();
  }
};

// One connection: one read (the whole request), then its answer, all within `limit`. A read
// that fails or runs out of time, and a target that is no URL or not the callback, get the 404
// answer; only a callback ends the wait.
async::Task<void> serve_connection(std::shared_ptr<tcp::socket> socket,
                                   std::shared_ptr<Waiting> waiting,
                                   std::chrono::milliseconds limit) {
  const auto use = asio::as_tuple(asio::use_awaitable);
  async::Timer deadline(co_await asio::this_coro::executor, limit);
  deadline.async_wait([socket](const boost::system::error_code& ec) {
    if (!ec) {
      boost::system::error_code ignored;
      socket->cancel(ignored);
    }
  });

  std::array<char, kReadLimit> buffer{};
  auto [read_ec, n] = co_await socket->async_read_some(asio::buffer(buffer), use);
  std::optional<CallbackRequest> request;
  if (!read_ec || read_ec == asio::error::eof) {
    auto parsed =
        parse_callback_target(request_target(std::string_view(buffer.data(), read_ec ? 0 : n)));
    if (parsed && parsed->is_callback) request = std::move(parsed).value();
  }
  // A second callback while the first is being answered changes nothing.
  if (request && waiting->claimed) request.reset();
  if (request) waiting->claimed = true;

  const std::string answer =
      request ? callback_page_answer(request->code.has_value()) : not_found_answer();
  auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(answer), use);
  (void)write_ec, (void)written;
  deadline.cancel();
  close_quietly(*socket);
  waiting->forget(socket);
  // The browser has its page (or went away before it): either way the code came, and the
  // accepting loop is woken to end the wait with it.
  if (request && waiting->acceptor != nullptr) {
    waiting->outcome = request->code ? Result<std::string>(std::move(*request->code))
                                     : Result<std::string>(Fail(sign_in_cancelled_error()));
    boost::system::error_code ignored;
    waiting->acceptor->cancel(ignored);
  }
}

// Always holds a result; optional only because a spawned coroutine's value must have a default.
async::Task<std::optional<Result<std::string>>> accept_until_callback(
    LoopbackListener& listener, std::chrono::milliseconds limit) {
  const auto use = asio::as_tuple(asio::use_awaitable);
  auto waiting = std::make_shared<Waiting>();
  waiting->acceptor = &listener.acceptor();
  // Whichever way the wait ends (a callback, an accept failure, the caller's time limit), the
  // connections still being served are closed without an answer.
  struct Closer {
    std::shared_ptr<Waiting> waiting;
    ~Closer() {
      waiting->acceptor = nullptr;
      waiting->close_all();
    }
  } closer{waiting};

  const auto strand = co_await asio::this_coro::executor;
  for (;;) {
    auto [accept_ec, accepted] = co_await listener.acceptor().async_accept(use);
    if (waiting->outcome) co_return std::move(*waiting->outcome);
    if (accept_ec) co_return Fail(socket_error(accept_ec));
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    if (waiting->open.size() >= kMaxConnections) {
      // A flood of idle peers: the oldest one makes room, so the browser always gets through.
      close_quietly(*waiting->open.front());
      waiting->open.erase(waiting->open.begin());
    }
    waiting->open.push_back(socket);
    asio::co_spawn(strand, serve_connection(socket, waiting, limit), asio::detached);
  }
}

}  // namespace

async::Task<Result<std::string>> wait_for_callback(LoopbackListener& listener,
                                                   std::chrono::milliseconds connection_limit) {
  // Connections are served side by side on one strand: an idle or broken one holds up nothing.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto outcome = co_await asio::co_spawn(strand, accept_until_callback(listener, connection_limit),
                                         asio::use_awaitable);
  co_return std::move(*outcome);
}

}  // namespace tavrel::auth
