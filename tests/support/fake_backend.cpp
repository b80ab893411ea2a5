/*
 * Runs a small HTTP or HTTPS server on loopback in a thread of its own, with one coroutine per
 * connection. A session reads a request, logs it, waits while its method and path are held, then
 * sends a file registered for that key or, failing that, the route's next reply or its handler's
 * result. Tests change routes, files and holds and read the log from their own threads, so mu
 * guards these, and cv wakes those waiting for a request. Sockets and timers are left to the
 * server thread, which is why release() posts its cancellations there.
 */
#include "support/fake_backend.hpp"

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "async/runtime.hpp"

namespace tavrel::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kPeriod = 4093;  // prime, so the pattern does not line up with chunks
constexpr std::size_t kChunk = 256 * 1024;

// The deterministic content, repeated so that any chunk starting within one period is one
// contiguous slice: big files are written straight from here, nothing is generated.
const std::string& pattern() {
  static const std::string p = [] {
    std::string one(kPeriod, '\0');
    // Must not be zero, since these shifts and xors would then yield only zeros.
    std::uint32_t x = 2463534242u;
    for (auto& c : one) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xff);
    }
    std::string out;
    // The loop stops after 66 copies, 270138 bytes, which fits the 270330 reserved and covers a
    // full chunk from any start within a period.
    out.reserve(kPeriod + kChunk + kPeriod);
    while (out.size() < kPeriod + kChunk) out += one;
    return out;
  }();
  return p;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using Key = std::pair<std::string, std::string>;

void close_stream(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}
void close_stream(asio::ssl::stream<tcp::socket>& s) {
  close_stream(s.next_layer());
}

}  // namespace

Reply Reply::json(const json::Json& value, int status) {
  return Reply{status, json::write(value), {{"Content-Type", "application/json"}}};
}
Reply Reply::text(std::string body, int status) {
  return Reply{status, std::move(body), {}};
}
Reply Reply::empty(int status) {
  return Reply{status, "", {}};
}
Reply Reply::dropped() {
  Reply r;
  r.drop = true;
  return r;
}

// Appends without looking for the same name, but session() sends headers with set(), so the last
// value of a name wins: adding "Content-Type" to a json() reply replaces its type.
Reply Reply::with_header(std::string name, std::string value) const {
  Reply r = *this;
  r.headers.emplace_back(std::move(name), std::move(value));
  return r;
}
Reply Reply::delayed(std::chrono::milliseconds d) const {
  Reply r = *this;
  r.delay = d;
  return r;
}

json::Json Request::json() const {
  return json::parse_or_null(body);
}

// Takes the name in lower case only: to_request() stores the names that way, so "Content-Type"
// finds nothing.
std::optional<std::string> Request::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

FileSpec FileSpec::sized(std::uint64_t size) {
  FileSpec f;
  f.size = size;
  return f;
}
FileSpec FileSpec::of(std::string bytes) {
  FileSpec f;
  f.size = bytes.size();
  f.bytes = std::move(bytes);
  return f;
}
FileSpec FileSpec::limited_to(std::uint64_t per_second) const {
  FileSpec f = *this;
  f.bytes_per_second = per_second;
  return f;
}
FileSpec FileSpec::stalled_after(std::uint64_t n) const {
  FileSpec f = *this;
  f.stall_after = n;
  return f;
}
FileSpec FileSpec::dropped_after(std::uint64_t n) const {
  FileSpec f = *this;
  f.drop_after = n;
  return f;
}
FileSpec FileSpec::with_status(int code) const {
  FileSpec f = *this;
  f.status = code;
  return f;
}

FileSpec FileSpec::unsized() const {
  FileSpec f = *this;
  f.without_length = true;
  return f;
}

unsigned char FileSpec::byte_at(std::uint64_t offset) {
  return static_cast<unsigned char>(pattern()[offset % kPeriod]);
}

std::string FileSpec::content(std::uint64_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    // Continues the pattern where the last chunk ended, so content(n)[i] equals byte_at(i). For
    // 300000 bytes, the first append takes 262144, and the second starts at 262144 % 4093 = 192
    // and takes the remaining 37856.
    std::size_t start = out.size() % kPeriod;
    out.append(pattern(), start, std::min<std::size_t>(kChunk, size - out.size()));
  }
  return out;
}

struct FakeBackend::Impl {
  struct Route {
    std::vector<Reply> replies;
    std::size_t next = 0;
    // Shared so that answer() can go on using it after the route has been replaced.
    std::shared_ptr<std::function<Reply(const Request&)>> handler;
  };

  explicit Impl(Options o) : options(o) {
    if (options.tls || options.untrusted_tls) {
      ssl.emplace(asio::ssl::context::tls_server);
      std::string dir = TAVREL_TEST_CERTS_DIR;
      std::string name = options.untrusted_tls ? "untrusted" : "server";
      ssl->use_certificate_chain_file(dir + "/" + name + ".pem");
      ssl->use_private_key_file(dir + "/" + name + ".key", asio::ssl::context::pem);
    }
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 makes the system pick a free port; the number is read back below, before the thread
    // starts, so it can be read without a lock later.
    acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Queued before the thread starts, because io.run() returns at once when it has no work.
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // Makes run() return without finishing the sessions; the thread must be joined before the
    // members it uses are destroyed.
    io.stop();
    thread.join();
  }

  async::Task<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      if (ssl) {
        asio::co_spawn(io, tls_session(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, session(std::move(socket)), asio::detached);
      }
    }
  }

  async::Task<void> tls_session(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Awaited rather than spawned, since the session works on a reference to the stream in this
    // frame.
    co_await session(stream);
  }

  async::Task<void> session(tcp::socket socket) { co_await session<tcp::socket>(socket); }

  template <class Stream>
  async::Task<void> session(Stream& stream) {
    std::uint64_t connection = ++connections;
    // Kept across requests, as a read may take in the start of the next request along with this
    // one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(1ull << 30);
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      bool keep_alive = req.keep_alive();
      Request r = to_request(req);
      r.connection = connection;
      // Logged before any hold, delay or answer, so a test can wait for a request that is still
      // unanswered.
      record(r);
      Key key{r.method, r.path};

      // The reply is looked up only after the hold, so a route or file set in the meantime is the
      // one used.
      co_await wait_while_held(key);

      if (auto file = find_file(key)) {
        bool open = co_await serve(stream, *file, keep_alive);
        if (!open || !keep_alive) co_return;
        continue;
      }

      Reply reply = answer(key, r);
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (reply.drop) {
        close_stream(stream);
        co_return;
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.status));
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      // These statuses have no body in HTTP; it is cleared before prepare_payload() derives the
      // length from it.
      if (reply.status == 204 || reply.status == 304 || reply.status < 200) reply.body.clear();
      res.body() = std::move(reply.body);
      res.keep_alive(keep_alive);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) {
        close_stream(stream);
        co_return;
      }
    }
  }

  // Returns whether the connection can take another request. When a length is sent, it is the full
  // size even if a stall or a drop cuts the body short.
  template <class Stream>
  async::Task<bool> serve(Stream& stream, const FileSpec& file_spec, bool keep_alive) {
    boost::system::error_code ec;
    std::uint64_t size = file_spec.bytes ? file_spec.bytes->size() : file_spec.size;
    std::string head = "HTTP/1.1 " + std::to_string(file_spec.status) + " " +
                       std::string(http::obsolete_reason(http::int_to_status(file_spec.status))) +
                       "\r\nContent-Type: application/octet-stream\r\n";
    if (file_spec.without_length) {
      // Without a length only the end of the connection marks the end of the body.
      keep_alive = false;
    } else {
      head += "Content-Length: " + std::to_string(size) + "\r\n";
    }
    for (const auto& [name, value] : file_spec.headers) head += name + ": " + value + "\r\n";
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    co_await asio::async_write(stream, asio::buffer(head),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;

    // The lower of the two limits decides: for 1000 bytes with a stall at 400 and a drop at 700,
    // sending ends at 400 and the connection stalls. A limit at or beyond the size has no effect.
    std::uint64_t limit = size;
    if (file_spec.stall_after) limit = std::min(limit, *file_spec.stall_after);
    if (file_spec.drop_after) limit = std::min(limit, *file_spec.drop_after);
    std::size_t chunk = kChunk;
    if (file_spec.bytes_per_second > 0) {
      // About 50 writes a second: 1000000 bytes per second gives chunks of 20000. Rates under 50
      // give 0, which the clamp raises to 1 so that the loop advances.
      chunk = static_cast<std::size_t>(
          std::clamp<std::uint64_t>(file_spec.bytes_per_second / 50, 1, kChunk));
    }
    auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    asio::steady_timer timer(io);
    while (sent < limit) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - sent));
      // The start is at most 4092, and the pattern holds a period more than a chunk, so n bytes
      // can be read in one piece.
      const char* data =
          file_spec.bytes ? file_spec.bytes->data() + sent : pattern().data() + sent % kPeriod;
      co_await asio::async_write(stream, asio::buffer(data, n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      sent += n;
      file_bytes += n;
      if (file_spec.bytes_per_second > 0) {
        // Reckoned from the start rather than from the last write, so late wake-ups do not add up:
        // after 20000 bytes at 1000000 per second, the next write is due at 20 ms.
        auto due = start + std::chrono::microseconds(sent * 1'000'000 / file_spec.bytes_per_second);
        timer.expires_at(due);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    if (sent == size && file_spec.without_length) {
      close_stream(stream);
      co_return false;
    }
    if (sent == size) co_return true;
    if (file_spec.drop_after && sent == *file_spec.drop_after) {
      close_stream(stream);
      co_return false;
    }
    // Stalled: silent until the peer goes away (or the server stops).
    char sink[256];
    for (;;) {
      // Whatever arrives is discarded; the read is there to notice that the peer has closed, which
      // shows as an error.
      co_await stream.async_read_some(asio::buffer(sink),
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
  }

  async::Task<void> wait_while_held(const Key& key) {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mu);
      if (!held.contains(key)) co_return;
      // Never expires by itself; only a cancellation ends the wait. It is registered under the
      // same lock as the check above, so release() cannot slip in between and miss it.
      timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
      waiting[key].push_back(timer);
    }
    boost::system::error_code ec;
    // The cancellation is posted to this same thread, so it cannot run before the wait has begun,
    // when it would wake nobody.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  template <class Body>
  static Request to_request(const http::request<Body>& req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    // A field that occurs more than once keeps its last value.
    for (const auto& field : req)
      r.headers[lower(field.name_string())] = std::string(field.value());
    r.body = req.body();
    return r;
  }

  void record(const Request& r) {
    {
      std::lock_guard lock(mu);
      log.push_back(r);
    }
    cv.notify_all();
  }

  std::optional<FileSpec> find_file(const Key& key) {
    std::lock_guard lock(mu);
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }

  Reply answer(const Key& key, const Request& r) {
    std::shared_ptr<std::function<Reply(const Request&)>> handler;
    {
      std::lock_guard lock(mu);
      auto it = routes.find(key);
      if (it == routes.end()) return Reply::json({{"error", "not_found"}}, 404);
      Route& route = it->second;
      if (!route.handler) {
        // The last reply repeats: with two replies, the third request gets index min(2, 1) = 1,
        // the second reply again.
        std::size_t i = std::min(route.next, route.replies.size() - 1);
        if (route.next < route.replies.size()) ++route.next;
        return route.replies[i];
      }
      handler = route.handler;
    }
    // Called without mu, so a handler may use the FakeBackend's own methods, which lock it. It
    // runs on the server thread, so one that blocks holds up all connections.
    return (*handler)(r);
  }

  // The caller must hold mu.
  std::size_t count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : log) n += (r.method == method && r.path == path);
    return n;
  }

  Options options;
  // Declared before io and so destroyed after it: the TLS sessions that io still holds go first.
  std::optional<asio::ssl::context> ssl;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<Key, Route> routes;
  std::map<Key, FileSpec> files;
  std::set<Key> held;
  std::map<Key, std::vector<std::shared_ptr<asio::steady_timer>>> waiting;
  std::vector<Request> log;
  std::atomic<std::uint64_t> file_bytes{0};
  std::uint64_t connections = 0;  // server thread only
};

FakeBackend::FakeBackend() : FakeBackend(Options{}) {}
FakeBackend::FakeBackend(Options options) : impl_(std::make_unique<Impl>(options)) {}
// Defined here, where Impl is complete, as the unique_ptr needs for deleting it.
FakeBackend::~FakeBackend() = default;

std::string FakeBackend::base_url() const {
  bool tls = impl_->options.tls || impl_->options.untrusted_tls;
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::uint16_t FakeBackend::port() const {
  return impl_->port;
}

api::BackendConfig FakeBackend::backend_config(std::string anon_key) const {
  return api::BackendConfig{base_url(), std::move(anon_key)};
}

void FakeBackend::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), std::vector<Reply>{std::move(reply)});
}

void FakeBackend::on(std::string method, std::string path, std::vector<Reply> replies) {
  // answer() computes size() - 1, which would wrap around for an empty list.
  if (replies.empty()) replies.push_back(Reply::empty(204));
  std::lock_guard lock(impl_->mu);
  // Setting a route again replaces it whole, so its replies start over from the first.
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{std::move(replies), 0, nullptr};
}

void FakeBackend::on(std::string method, std::string path,
                     std::function<Reply(const Request&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{
      {}, 0, std::make_shared<std::function<Reply(const Request&)>>(std::move(handler))};
}

void FakeBackend::on_api(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::string(kApiPrefix) + path, std::move(reply));
}
void FakeBackend::on_api(std::string method, std::string path, std::vector<Reply> replies) {
  on(std::move(method), std::string(kApiPrefix) + path, std::move(replies));
}
void FakeBackend::on_api(std::string method, std::string path,
                         std::function<Reply(const Request&)> handler) {
  on(std::move(method), std::string(kApiPrefix) + path, std::move(handler));
}

std::vector<Request> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<Request> FakeBackend::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->log) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<Request> FakeBackend::api_requests(std::string_view method,
                                               std::string_view path) const {
  return requests(method, std::string(kApiPrefix) + std::string(path));
}

bool FakeBackend::wait_for_request(std::string_view method, std::string_view path,
                                   std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts the whole log, so requests that came before this call count too; returns false on
  // timeout.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->count(method, path) >= count; });
}

bool FakeBackend::wait_for_api_request(std::string_view method, std::string_view path,
                                       std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_for_request(method, std::string(kApiPrefix) + std::string(path), count, timeout);
}

void FakeBackend::hold(std::string method, std::string path) {
  std::lock_guard lock(impl_->mu);
  impl_->held.insert({std::move(method), std::move(path)});
}

void FakeBackend::release(std::string method, std::string path) {
  Key key{std::move(method), std::move(path)};
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(impl_->mu);
    impl_->held.erase(key);
    timers.swap(impl_->waiting[key]);
  }
  // Timers belong to the server's thread.
  asio::post(impl_->io, [timers = std::move(timers)] {
    for (const auto& t : timers) t->cancel();
  });
}

FileHandle FakeBackend::serve_file(std::string path, FileSpec file_spec) {
  {
    std::lock_guard lock(impl_->mu);
    // Matches GET only, by path without the query, and is preferred to a route for the same key.
    impl_->files[{"GET", path}] = std::move(file_spec);
  }
  return FileHandle{path, base_url() + path};
}

// Body bytes of all served files together, without heads or route replies.
std::uint64_t FakeBackend::file_bytes_sent() const {
  return impl_->file_bytes.load();
}

}  // namespace tavrel::test
