#pragma once

// The loopback listener the browser comes back to at the end of a sign-in (127.0.0.1 only, a
// port the system chooses). It serves one connection at a time and never echoes anything of a
// request into its answer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace tavrel::auth {

class LoopbackListener {
 public:
  // Binds 127.0.0.1:0 and listens (backlog 128). Fails with the system's socket error.
  static Result<LoopbackListener> open(const boost::asio::any_io_executor& executor);

  std::uint16_t port() const { return port_; }
  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  void close();

 private:
  LoopbackListener(boost::asio::ip::tcp::acceptor acceptor, std::uint16_t port)
      : acceptor_(std::move(acceptor)), port_(port) {}
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

// Serves connections until one asks for /callback: then the code (possibly empty), or the
// cancelled failure when that request had no code. Any other path gets the 404 answer and the
// wait goes on. Accept, read or write failures and a target that is no URL end it with that
// failure.
boost::asio::awaitable<Result<std::string>> wait_for_callback(LoopbackListener& listener);

}  // namespace tavrel::auth
