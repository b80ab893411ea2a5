#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::test {

// A Phoenix channel endpoint of the backend's realtime service on 127.0.0.1 (a port chosen by
// the system), with its own thread. It records every frame it receives, answers the join and
// the heartbeats (or not), and sends, pings, closes or drops on demand. Thread-safe. Its stamps
// are read from the run time's clock, so that they stand still with it while a test holds it.
class FakeRealtime {
 public:
  enum class Tls {
    Off,        // plain WebSocket ("http://" base URL)
    Trusted,    // certificate for localhost/127.0.0.1 signed by the test root
    Untrusted,  // a self-signed certificate
  };
  enum class JoinReply { Ok, Error, None };

  struct Options {
    Tls tls = Tls::Off;
    JoinReply join = JoinReply::Ok;
    bool reply_heartbeats = true;
    // false: accept the TCP connection and never answer anything (a stalled server).
    bool upgrade = true;
  };

  struct Frame {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind;
    std::string data;
    int connection;  // 0 for the first accepted connection
    std::chrono::steady_clock::time_point at;
  };

  explicit FakeRealtime(Options options);
  FakeRealtime();
  ~FakeRealtime();
  FakeRealtime(const FakeRealtime&) = delete;
  FakeRealtime& operator=(const FakeRealtime&) = delete;

  // The realtime base URL to configure: "http://127.0.0.1:PORT", "https://127.0.0.1:PORT" in
  // the TLS modes (the listener turns it into ws:// or wss://).
  std::string base_url() const;
  // Same with "localhost" as the host name (for SNI and name checks).
  std::string base_url_by_name() const;
  std::uint16_t port() const { return port_; }

  void set_join_reply(JoinReply reply);
  void set_reply_heartbeats(bool reply);

  std::vector<Frame> frames() const;
  // Text frames received on one connection, in order.
  std::vector<std::string> texts(int connection) const;
  // The request target (path and query) of every opening handshake, in order.
  std::vector<std::string> targets() const;
  // When the fixture began to write the latest text frame `text` to `connection` (the frame
  // handed to the socket, after any wait in the fixture's own queue); none if it never did.
  std::optional<std::chrono::steady_clock::time_point> written_at(int connection,
                                                                  const std::string& text) const;
  // When each TCP connection was accepted.
  std::vector<std::chrono::steady_clock::time_point> accepted() const;
  // Connections that completed the opening handshake and are still open.
  int open_connections() const;

  bool wait_texts(int connection, std::size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_accepted(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_open(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // To the newest open connection; false when there is none.
  bool send_text(std::string text);
  // To the open connection `connection` (counted from 0 in the order of acceptance); false
  // when it is not open.
  bool send_text_to(int connection, std::string text);
  bool send_binary(std::string data);
  bool send_ping(std::string payload);
  bool send_close();
  // Closes the TCP connection without a Close frame.
  bool drop();

  // A broadcast frame on `topic` ("realtime:..."): inner event and inner payload (JSON text).
  static std::string broadcast(const std::string& topic, const std::string& event,
                               const std::string& payload = "{}");

  struct Impl;

 private:
  // Waits on the fixture's own condition: `done()` is checked under its lock after every event,
  // so it reads the recorded frames directly and must not call the fixture itself.
  bool wait_locked(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace tavrel::test
