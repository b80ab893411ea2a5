/*
 * Runs a WebSocket server on a loopback port with its own io thread, answering Phoenix joins and
 * heartbeats and recording the traffic. An accept loop gives each connection a number and a
 * session. The session's read loop records frames and queues automatic replies, and a separate
 * drain coroutine writes the queue in order. Test-side senders post their work to the io thread,
 * the only one that touches sessions once it runs. Frames, counts and timestamps are shared under
 * one mutex, and a condition variable wakes the waiting methods.
 */
#include "fake_realtime.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>

#include "async/clock.hpp"
#include "async/runtime.hpp"

#ifndef TAVREL_TEST_CERTS_DIR
#error "TAVREL_TEST_CERTS_DIR must name tests/support/certs"
#endif

namespace tavrel::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes each awaited operation return its error code in a tuple instead of throwing, so a broken
// connection is an ordinary branch in the coroutines.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One queued action for a session. Ping, close and drop share the queue with the data frames, so
// they take effect after what was sent before them. `data` is unused for Close and Drop.
struct Out {
  enum class Kind { Text, Binary, Ping, Close, Drop } kind;
  std::string data;
};

// One accepted connection, whatever its transport.
class Session {
 public:
  virtual ~Session() = default;
  virtual void enqueue(Out out) = 0;
  virtual void close_now() = 0;
  virtual int id() const = 0;
};

}  // namespace

struct FakeRealtime::Impl {
  explicit Impl(Options o) : options(o), acceptor(io) {}

  Options options;  // join and heartbeat replies under `mu`
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending. The destructor resets it to let the
  // thread finish.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  std::thread thread;

  // Guards the fields from here to open_ids and the two changeable reply options. It is not
  // recursive, so code that holds it must not call the accessors that lock it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Frame> frames;
  std::vector<Frame> written;  // text frames written, when their write began
  std::vector<std::string> targets;
  std::vector<std::chrono::steady_clock::time_point> accepted;
  int open_count = 0;
  // Numbers of the open connections, kept in step with open_count, so test threads can check for
  // one without touching `sessions`.
  std::vector<int> open_ids;

  // Touched on the fixture's thread only.
  std::vector<std::shared_ptr<Session>> sessions;  // open, newest last
  // Sockets accepted while upgrades are off. Holding them here keeps the connection up but silent,
  // since destroying a socket would close it.
  std::vector<std::shared_ptr<tcp::socket>> stalled;

  void record(Frame::Kind kind, std::string data, int connection) {
    {
      std::lock_guard lock(mu);
      frames.push_back({kind, std::move(data), connection, async::Clock::now()});
    }
    cv.notify_all();
  }

  // Runs `f` with the mutex held, then wakes the waiters. `f` must not lock the mutex itself.
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }

  // The automatic replies of a Phoenix server: the join, and the heartbeats.
  std::optional<std::string> reply_to(const std::string& text) {
    // With exceptions off, text that is not JSON parses to a discarded value, which fails the
    // object test and gets no reply.
    auto msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object()) return std::nullopt;
    std::string event = msg.value("event", "");
    JoinReply join;
    bool heartbeats;
    {
      // Copies the settings under the lock, because a test may change them while a connection is
      // running.
      std::lock_guard lock(mu);
      join = options.join;
      heartbeats = options.reply_heartbeats;
    }
    // The ref and topic are echoed so the client can match the reply to its request. Either
    // becomes null if the message lacked it.
    nlohmann::json reply = {{"event", "phx_reply"},
                            {"ref", msg.value("ref", nlohmann::json())},
                            {"topic", msg.value("topic", nlohmann::json())}};
    if (event == "phx_join" && join != JoinReply::None) {
      reply["join_ref"] = msg.value("join_ref", nlohmann::json());
      reply["payload"] =
          join == JoinReply::Ok
              ? nlohmann::json{{"response", {{"postgres_changes", nlohmann::json::array()}}},
                               {"status", "ok"}}
              : nlohmann::json{{"response", {{"reason", "unauthorized"}}}, {"status", "error"}};
      return reply.dump();
    }
    if (event == "heartbeat" && heartbeats) {
      reply["payload"] = {{"response", nlohmann::json::object()}, {"status", "ok"}};
      return reply.dump();
    }
    return std::nullopt;
  }

  // Returns false if no connection is open. True means that the action was posted, not that it was
  // delivered: the connection may end before the io thread gets to it. The newest session is
  // picked when the posted work runs, not at the time of the call.
  bool post_to_newest(Out out) {
    {
      std::lock_guard lock(mu);
      if (open_count == 0) return false;
    }
    asio::post(io, [this, out = std::move(out)]() mutable {
      if (!sessions.empty()) sessions.back()->enqueue(std::move(out));
    });
    return true;
  }

  bool post_to(int connection, Out out) {
    {
      std::lock_guard lock(mu);
      if (std::find(open_ids.begin(), open_ids.end(), connection) == open_ids.end()) return false;
    }
    asio::post(io, [this, connection, out = std::move(out)]() mutable {
      for (auto& s : sessions) {
        // Numbers are unique, so at most one session matches and `out` is moved from only once.
        if (s->id() == connection) s->enqueue(std::move(out));
      }
    });
    return true;
  }

  async::Task<void> accept_loop();
};

namespace {

template <class Stream>
class SessionOf final : public Session, public std::enable_shared_from_this<SessionOf<Stream>> {
 public:
  // The remaining arguments build the underlying stream: a socket for the plain case, a socket and
  // the TLS context for the other.
  template <class... Args>
  SessionOf(FakeRealtime::Impl* impl, int id, Args&&... args)
      : impl_(impl), id_(id), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }

  void enqueue(Out out) override {
    queue_.push_back(std::move(out));
    // At most one drain runs per session, since a WebSocket stream allows one write at a time. If
    // one is active it will reach the new entry itself.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(impl_->io, drain(this->shared_from_this()), asio::detached);
    }
  }

  int id() const override { return id_; }

  // Cuts the TCP connection without a WebSocket closing handshake. Errors are ignored because the
  // socket may already be closed, and the pending read then fails and ends run().
  void close_now() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // `self` lives in the coroutine frame and keeps the session alive until the connection ends. For
  // TLS the handshake must be complete before this starts.
  async::Task<void> run(std::shared_ptr<SessionOf> self) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read by hand so that its target can be recorded, then passed to
    // async_accept.
    auto [read_ec, n] = co_await http::async_read(ws_.next_layer(), buffer, request, kTuple);
    if (read_ec) co_return;
    // Control frames do not come out of async_read as messages, so this callback is the place to
    // record them. It is set before the accept and thus covers the first frame.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      using K = FakeRealtime::Frame::Kind;
      K k = kind == websocket::frame_type::ping   ? K::Ping
            : kind == websocket::frame_type::pong ? K::Pong
                                                  : K::Close;
      impl_->record(k, std::string(payload), id_);
    });
    auto [accept_ec] = co_await ws_.async_accept(request, kTuple);
    if (accept_ec) co_return;
    // Listed before the count goes up: once wait_open returns true, an action posted to the newest
    // session finds this one.
    impl_->sessions.push_back(self);
    impl_->update([&] {
      impl_->targets.push_back(std::string(request.target()));
      ++impl_->open_count;
      impl_->open_ids.push_back(id_);
    });
    for (;;) {
      // A new buffer for each message, so a frame never carries bytes of the one before.
      beast::flat_buffer frame;
      auto [ec, size] = co_await ws_.async_read(frame, kTuple);
      if (ec) break;
      std::string data = beast::buffers_to_string(frame.data());
      bool text = ws_.got_text();
      impl_->record(text ? FakeRealtime::Frame::Kind::Text : FakeRealtime::Frame::Kind::Binary,
                    data, id_);
      if (text) {
        // Queued rather than written here, which keeps the reply in order with frames sent by the
        // test.
        if (auto reply = impl_->reply_to(data)) enqueue({Out::Kind::Text, std::move(*reply)});
      }
    }
    close_now();
    // Removes this session from the list before the count drops. `self` still holds it, so the
    // members used below remain valid.
    std::erase(impl_->sessions, self);
    impl_->update([&] {
      --impl_->open_count;
      std::erase(impl_->open_ids, id_);
    });
  }

 private:
  async::Task<void> drain(std::shared_ptr<SessionOf> self) {
    while (!queue_.empty()) {
      // Moved into the coroutine frame because the data must outlive the asynchronous write, while
      // enqueue may change the queue in the meantime.
      Out out = std::move(queue_.front());
      queue_.pop_front();
      boost::system::error_code ec;
      switch (out.kind) {
        case Out::Kind::Text:
        case Out::Kind::Binary: {
          // Sets the frame type of the next message, so it has to come before each write.
          ws_.text(out.kind == Out::Kind::Text);
          if (out.kind == Out::Kind::Text) {
            // Taken before the write starts, so the recorded time cannot be later than the
            // client's receipt of the frame.
            auto at = async::Clock::now();
            std::lock_guard lock(impl_->mu);
            impl_->written.push_back({FakeRealtime::Frame::Kind::Text, out.data, id_, at});
          }
          auto [e, n] = co_await ws_.async_write(asio::buffer(out.data), kTuple);
          ec = e;
          break;
        }
        case Out::Kind::Ping: {
          auto [e] = co_await ws_.async_ping(websocket::ping_data(out.data), kTuple);
          ec = e;
          break;
        }
        case Out::Kind::Close: {
          auto [e] = co_await ws_.async_close(websocket::close_code::normal, kTuple);
          ec = e;
          break;
        }
        case Out::Kind::Drop:
          close_now();
          break;
      }
      // After a failure the rest of the queue cannot be sent. Closing also makes the read loop
      // fail, and that loop takes the session off the list.
      if (ec) {
        queue_.clear();
        close_now();
      }
    }
    // No suspension lies between the empty check and this line, so an entry cannot slip in
    // unnoticed. The next enqueue starts a new drain.
    writing_ = false;
    (void)self;
  }

  FakeRealtime::Impl* impl_;
  int id_;
  websocket::stream<Stream> ws_;
  std::deque<Out> queue_;
  bool writing_ = false;
};

}  // namespace

async::Task<void> FakeRealtime::Impl::accept_loop() {
  // Each accepted connection takes a number from 0, even if its upgrade or TLS handshake fails
  // later. Number 2 therefore belongs to accepted()[2], but not necessarily to targets()[2].
  for (int id = 0;; ++id) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    update([&] { accepted.push_back(async::Clock::now()); });
    if (!options.upgrade) {
      stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      continue;
    }
    if (!tls) {
      auto session = std::make_shared<SessionOf<beast::tcp_stream>>(this, id, std::move(socket));
      asio::co_spawn(io, session->run(session), asio::detached);
      continue;
    }
    auto session = std::make_shared<SessionOf<beast::ssl_stream<beast::tcp_stream>>>(
        this, id, std::move(socket), *tls);
    // Passing the lambda itself lets co_spawn keep its captured session alive across the
    // handshake. The handshake runs in its own coroutine, so a slow client does not hold up the
    // accept loop.
    asio::co_spawn(
        io,
        [session]() -> async::Task<void> {
          auto [hs] =
              co_await session->ws().next_layer().async_handshake(ssl::stream_base::server, kTuple);
          if (hs) co_return;
          co_await session->run(session);
        },
        asio::detached);
  }
}

FakeRealtime::FakeRealtime() : FakeRealtime(Options{}) {}

FakeRealtime::FakeRealtime(Options options) : impl_(std::make_shared<Impl>(options)) {
  auto& impl = *impl_;
  if (options.tls != Tls::Off) {
    std::string name = options.tls == Tls::Trusted ? "server" : "untrusted";
    std::string dir = TAVREL_TEST_CERTS_DIR;
    impl.tls.emplace(ssl::context::tls_server);
    impl.tls->use_certificate_chain_file(dir + "/" + name + ".pem");
    impl.tls->use_private_key_file(dir + "/" + name + ".key", ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which is read back after the bind.
  tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(loopback.protocol());
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor.bind(loopback);
  impl.acceptor.listen();
  port_ = impl.acceptor.local_endpoint().port();
  impl.work.emplace(impl.io.get_executor());
  asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
  // Started last, when the listener, work guard and accept loop are in place. Clients can connect
  // as soon as the constructor returns.
  impl.thread = std::thread([&impl] { impl.io.run(); });
}

FakeRealtime::~FakeRealtime() {
  auto& impl = *impl_;
  // Posted because the acceptor and the session lists belong to the io thread. Closing a session
  // does not change `sessions` during the loop, since its read loop removes the entry in a later
  // handler.
  asio::post(impl.io, [&impl] {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
    for (auto& s : impl.sessions) s->close_now();
    for (auto& s : impl.stalled) s->close(ignored);
    impl.stalled.clear();
  });
  impl.work.reset();
  // Returns when the io context has run out of work, so closed connections can finish their
  // coroutines while Impl still exists.
  impl.thread.join();
  impl.sessions.clear();
}

std::string FakeRealtime::base_url() const {
  return std::string(impl_->options.tls == Tls::Off ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeRealtime::base_url_by_name() const {
  return std::string(impl_->options.tls == Tls::Off ? "http" : "https") +
         "://localhost:" + std::to_string(port_);
}

void FakeRealtime::set_join_reply(JoinReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->options.join = reply;
}

void FakeRealtime::set_reply_heartbeats(bool reply) {
  std::lock_guard lock(impl_->mu);
  impl_->options.reply_heartbeats = reply;
}

std::vector<FakeRealtime::Frame> FakeRealtime::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<std::string> FakeRealtime::texts(int connection) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& f : impl_->frames) {
    if (f.connection == connection && f.kind == Frame::Kind::Text) out.push_back(f.data);
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> FakeRealtime::written_at(
    int connection, const std::string& text) const {
  std::lock_guard lock(impl_->mu);
  // Searches from the end, so a text written several times gives the time of its latest write.
  for (auto it = impl_->written.rbegin(); it != impl_->written.rend(); ++it) {
    if (it->connection == connection && it->data == text) return it->at;
  }
  return std::nullopt;
}

std::vector<std::string> FakeRealtime::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

std::vector<std::chrono::steady_clock::time_point> FakeRealtime::accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int FakeRealtime::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_count;
}

// `done` is evaluated with the mutex held, before waiting and after each wake-up. It must read
// Impl's fields directly, because calling an accessor such as frames() would deadlock.
bool FakeRealtime::wait_locked(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, done);
}

bool FakeRealtime::wait_texts(int connection, std::size_t count,
                              std::chrono::milliseconds timeout) const {
  return wait_locked(
      [&] {
        std::size_t n = 0;
        for (const auto& f : impl_->frames) {
          // The comparison adds 1 for a text frame of this connection and 0 otherwise.
          n += f.connection == connection && f.kind == Frame::Kind::Text;
        }
        return n >= count;
      },
      timeout);
}

bool FakeRealtime::wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_locked([&] { return impl_->accepted.size() >= count; }, timeout);
}

// True at once if a connection is already open. Only completed upgrades count, so it times out
// when upgrades are off.
bool FakeRealtime::wait_open(std::chrono::milliseconds timeout) const {
  return wait_locked([&] { return impl_->open_count > 0; }, timeout);
}

bool FakeRealtime::send_text(std::string text) {
  return impl_->post_to_newest({Out::Kind::Text, std::move(text)});
}
bool FakeRealtime::send_text_to(int connection, std::string text) {
  return impl_->post_to(connection, {Out::Kind::Text, std::move(text)});
}
bool FakeRealtime::send_binary(std::string data) {
  return impl_->post_to_newest({Out::Kind::Binary, std::move(data)});
}
bool FakeRealtime::send_ping(std::string payload) {
  return impl_->post_to_newest({Out::Kind::Ping, std::move(payload)});
}
bool FakeRealtime::send_close() {
  return impl_->post_to_newest({Out::Kind::Close, {}});
}
bool FakeRealtime::drop() {
  return impl_->post_to_newest({Out::Kind::Drop, {}});
}

std::string FakeRealtime::broadcast(const std::string& topic, const std::string& event,
                                    const std::string& payload) {
  nlohmann::json frame = {
      {"event", "broadcast"},
      {"payload",
       {{"event", event}, {"payload", nlohmann::json::parse(payload)}, {"type", "broadcast"}}},
      {"ref", nullptr},
      {"topic", topic},
  };
  return frame.dump();
}

}  // namespace tavrel::test
