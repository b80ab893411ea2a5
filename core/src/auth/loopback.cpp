#include "auth/loopback.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "auth/callback.hpp"
#include "auth/verifier.hpp"

namespace tavrel::auth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kReadLimit = 8192;
constexpr int kBacklog = 128;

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

asio::awaitable<Result<std::string>> wait_for_callback(LoopbackListener& listener) {
  const auto use = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [accept_ec, socket] = co_await listener.acceptor().async_accept(use);
    if (accept_ec) co_return Fail(socket_error(accept_ec));

    // One read is the whole request: a request line that arrives later is never seen.
    std::array<char, kReadLimit> buffer{};
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use);
    if (read_ec && read_ec != asio::error::eof) co_return Fail(socket_error(read_ec));
    const std::string target = request_target(std::string_view(buffer.data(), read_ec ? 0 : n));

    auto request = parse_callback_target(target);
    if (!request) co_return Fail(std::move(request).error());

    const std::string answer =
        request->is_callback ? callback_page_answer(request->code.has_value()) : not_found_answer();
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(answer), use);
    (void)written;
    close_quietly(socket);
    if (write_ec) co_return Fail(socket_error(write_ec));
    if (!request->is_callback) continue;
    if (!request->code) co_return Fail(sign_in_cancelled_error());
    co_return std::move(*request->code);
  }
}

}  // namespace tavrel::auth
