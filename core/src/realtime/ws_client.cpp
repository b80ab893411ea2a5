/*
 * Opens a WebSocket over plain TCP or TLS and hands it out behind the WsConnection interface. The
 * URL is split and checked first, so a bad address fails before any network work, and its scheme
 * then picks one of two instantiations of the same connection template. The opening steps run in
 * one coroutine while a timer may cut them short; the two share a guard object that holds the
 * resolver, the connection and the flags. Once open, reads and writes turn the library's error
 * codes into item kinds or error texts.
 */
#include "realtime/ws_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "async/clock.hpp"
#include "net/plain_transport.hpp"
#include "net/trust_anchors.hpp"

namespace tavrel::realtime {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Awaited operations return their error code as the first tuple element instead of throwing, so
// failures are handled by plain checks.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = false;
  std::string host;  // for resolving, SNI and certificate checks (no brackets)
  std::string port;
  std::string authority;  // the Host header
  std::string resource;   // path and query
};

// Splits the URL into what the opening steps need. Scheme wss, host h, no port, path /a and query
// b=1 give port 443, authority h and resource /a?b=1; an empty path becomes "/".
Result<Target> parse_target(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail("invalid realtime URL: " + parsed.error().message());
  const auto& url = *parsed;
  Target t;
  if (url.scheme() == "wss") {
    t.tls = true;
  } else if (url.scheme() != "ws") {
    return Fail("unsupported URL scheme \"" + std::string(url.scheme()) + "\"");
  }
  t.host = url.host_address();
  if (t.host.empty()) return Fail("realtime URL without a host");
  // Frames in clear only where they never leave the machine.
  if (!t.tls && !net::is_loopback_host(t.host)) return Fail(net::plain_transport_refused("ws"));
  t.port = url.has_port() ? std::string(url.port()) : (t.tls ? "443" : "80");
  // Unlike `host`, this keeps the brackets of an IPv6 literal, and it has a port only when the URL
  // names one.
  t.authority = url.encoded_host_and_port();
  t.resource = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) t.resource += "?" + std::string(url.encoded_query());
  return t;
}

// Decided by parsing alone, without a name lookup.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One context for the process, holding only the compiled-in roots (no system store).
ssl::context& tls_context() {
  // Created on the first call and never freed, so it outlives any connection that uses it, even
  // during process exit.
  static ssl::context* context = [] {
    auto* ctx = new ssl::context(ssl::context::tls_client);
    // With these versions off, the handshake needs TLS 1.2 or later.
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    std::string_view pem = net::trust_anchors_pem();
    ctx->add_certificate_authority(asio::buffer(pem.data(), pem.size()));
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  }();
  return *context;
}

std::string error_text(const boost::system::error_code& ec) {
  // Beast aborts a pending read or write once the peer's Close has been handled: the connection
  // ended because it was closed, whichever operation noticed first.
  if (ec == asio::error::operation_aborted || ec == websocket::error::closed) return "closed";
  return ec.message();
}

// `Stream` is the transport below the WebSocket layer: a TCP stream, or TLS over one. Reads share
// the member buffer, which is why two of them must not overlap.
template <class Stream>
class BeastConnection final : public WsConnection {
 public:
  template <class... Args>
  explicit BeastConnection(Args&&... args) : ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(kMaxRealtimeMessageBytes);
  }

  // Gives the opening steps the concrete stream, which the interface hides.
  websocket::stream<Stream>& ws() { return ws_; }

  async::Task<WsItem> read() override {
    // async_read appends to the buffer, so the previous message has to go first.
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
    if (ec == websocket::error::closed) co_return WsItem{WsItem::Kind::Closed, {}};
    // The peer went away without a Close frame: TCP reports end of file, TLS a truncated stream
    // when its own closing message is lacking.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == beast::http::error::end_of_stream) {
      co_return WsItem{WsItem::Kind::Ended, {}};
    }
    if (ec) co_return WsItem{WsItem::Kind::Failed, error_text(ec)};
    auto kind = ws_.got_text() ? WsItem::Kind::Text : WsItem::Kind::Binary;
    co_return WsItem{kind, beast::buffers_to_string(buffer_.data())};
  }

  // `text` is taken by value so that the coroutine keeps the bytes alive until the write
  // completes.
  async::Task<Status> write_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    if (ec) co_return Fail(error_text(ec));
    co_return Status{};
  }

  void on_control_frame(std::function<void()> handler) override {
    control_ = std::move(handler);
    // The callback stays installed and looks at `control_` on each frame, so a null handler
    // silences it. Beast calls it from within a read, so control frames are noticed only while one
    // is pending.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      if (control_) control_();
    });
  }

  void drop() override {
    // Errors are ignored because the socket may not be connected yet, or may be closed already
    // when drop is called a second time.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::function<void()> control_;
};

using PlainConnection = BeastConnection<beast::tcp_stream>;
using TlsConnection = BeastConnection<beast::ssl_stream<beast::tcp_stream>>;

// The steps of an opening; each failure carries the client's own error text. `timed_out` is
// checked after every step: a limit that runs out between two steps finds nothing to close, and
// the next step would otherwise wait on a fresh socket with no limit left.
template <class Connection>
async::Task<Status> open_steps(Connection& connection, tcp::resolver& resolver,
                               const Target& target, const bool& timed_out) {
  auto& ws = connection.ws();
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kTuple);
  if (resolve_ec) co_return Fail(error_text(resolve_ec));
  if (timed_out) co_return Fail("timed out");
  auto [connect_ec, endpoint] =
      co_await beast::get_lowest_layer(ws).async_connect(endpoints, kTuple);
  if (connect_ec) co_return Fail(error_text(connect_ec));
  if (timed_out) co_return Fail("timed out");
  // Compiled for the TLS type only; a plain stream has no such layer.
  if constexpr (std::is_same_v<Connection, TlsConnection>) {
    auto& tls = ws.next_layer();
    // Server name indication carries DNS names, so an IP literal is left out here; the certificate
    // is still checked against it below.
    if (!is_ip_literal(target.host) &&
        !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
      co_return Fail("cannot set the TLS server name");
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (tls_ec) co_return Fail(error_text(tls_ec));
    if (timed_out) co_return Fail("timed out");
  }
  // No check of `timed_out` follows this last step: open_with_limit tests the flag once the steps
  // have returned.
  auto [ws_ec] = co_await ws.async_handshake(target.authority, target.resource, kTuple);
  if (ws_ec) co_return Fail(error_text(ws_ec));
  co_return Status{};
}

// Closes everything the opening waits on once its time is up; the steps then fail at once.
struct OpeningGuard {
  tcp::resolver resolver;
  std::shared_ptr<WsConnection> connection;
  // Set once the steps have returned, so that a timer handler already queued by then leaves the
  // connection alone.
  bool done = false;
  bool timed_out = false;
  explicit OpeningGuard(const asio::any_io_executor& ex) : resolver(ex) {}
};

template <class Connection>
async::Task<Result<std::shared_ptr<WsConnection>>> open_with_limit(
    asio::any_io_executor strand, std::shared_ptr<Connection> connection, const Target& target,
    std::chrono::steady_clock::duration limit) {
  // Shared with the timer's handler, which can still run after this coroutine has finished.
  auto guard = std::make_shared<OpeningGuard>(strand);
  guard->connection = connection;
  auto timer = std::make_shared<async::Timer>(strand, limit);
  const async::detail::PendingDeadline waiting(timer->expiry());
  timer->async_wait([guard, timer](const boost::system::error_code& ec) {
    if (ec || guard->done) return;
    guard->timed_out = true;
    // Cancelling ends a pending name lookup, dropping ends a pending connect or handshake;
    // whichever step is waiting, one of the two reaches it.
    guard->resolver.cancel();
    guard->connection->drop();
  });
  Status opened = co_await open_steps(*connection, guard->resolver, target, guard->timed_out);
  guard->done = true;
  timer->cancel();
  // Tested before the result, so the error names the limit and not the "closed" of an aborted
  // step. A success that arrives just as the time runs out counts as a failure too, since its
  // socket has been dropped.
  if (guard->timed_out) co_return Fail("timed out opening the connection");
  if (!opened.ok()) co_return Fail(opened.error());
  co_return std::shared_ptr<WsConnection>(std::move(connection));
}

}  // namespace

async::Task<Result<std::shared_ptr<WsConnection>>> open_websocket(
    asio::any_io_executor strand, std::string_view url, std::chrono::steady_clock::duration limit) {
  // Lives in this coroutine's frame, and the opening is awaited below, so the reference handed
  // down stays valid throughout.
  auto target = parse_target(url);
  if (!target.ok()) co_return Fail(target.error());
  if (target->tls) {
    auto connection = std::make_shared<TlsConnection>(strand, tls_context());
    co_return co_await open_with_limit(strand, std::move(connection), *target, limit);
  }
  auto connection = std::make_shared<PlainConnection>(strand);
  co_return co_await open_with_limit(strand, std::move(connection), *target, limit);
}

}  // namespace tavrel::realtime
