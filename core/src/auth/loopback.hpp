#pragma once

// The loopback listener the browser comes back to at the end of a sign-in (127.0.0.1 only, a
// port the system chooses). It never echoes anything of a request into its answer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "async/runtime.hpp"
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
// cancelled failure when that request had no code. Connections are served side by side, each
// read once within `connection_limit`; one whose read fails or runs out of time, whose target
// is no URL or names another path gets the 404 answer, and the wait goes on. Only a failure to
// accept ends the wait early.
async::Task<Result<std::string>> wait_for_callback(
    LoopbackListener& listener,
    std::chrono::milliseconds connection_limit = std::chrono::milliseconds(10'000));

}  // namespace tavrel::auth
