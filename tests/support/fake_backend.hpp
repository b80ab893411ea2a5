#pragma once

// A scripted HTTP/1.1 backend on 127.0.0.1 (its own io thread) for every test that talks to
// the service: routes answered per test, a log of every request, big files served fast, slowly
// or cut off, and an HTTPS mode whose certificate the test root trusts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/backend_config.hpp"
#include "json/json.hpp"

namespace tavrel::test {

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool drop = false;  // close the connection without answering

  // A JSON reply (content type application/json).
  static Reply json(const json::Json& value, int status = 200);
  static Reply text(std::string body, int status = 200);
  static Reply empty(int status = 204);
  static Reply dropped();
  // Copies with one more header, or answered after a delay.
  Reply with_header(std::string name, std::string value) const;
  Reply delayed(std::chrono::milliseconds d) const;
};

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;  // without "?"
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::uint64_t connection = 0;  // which TCP connection carried it (1, 2, ...): shows reuse

  // The body as JSON (null when it is not JSON).
  json::Json json() const;
  // A header's value, or none.
  std::optional<std::string> header(std::string_view lower_name) const;
};

// A file served by serve_file. Content is deterministic (see byte_at) unless `bytes` is given.
struct FileSpec {
  std::uint64_t size = 0;
  std::optional<std::string> bytes;          // the content itself (then `size` is ignored)
  std::uint64_t bytes_per_second = 0;        // 0: as fast as the socket takes it
  std::optional<std::uint64_t> stall_after;  // send this many body bytes, then go silent
  std::optional<std::uint64_t> drop_after;   // send this many body bytes, then close
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  bool without_length = false;  // no Content-Length: the body runs until the connection closes

  // Builders (designated initialisers trip -Wmissing-field-initializers):
  // FileSpec::sized(1 << 20).stalled_after(5000).
  static FileSpec sized(std::uint64_t size);
  static FileSpec of(std::string bytes);
  FileSpec limited_to(std::uint64_t per_second) const;
  FileSpec stalled_after(std::uint64_t bytes) const;
  FileSpec dropped_after(std::uint64_t bytes) const;
  FileSpec with_status(int status) const;
  FileSpec unsized() const;

  // The byte at `offset` of the deterministic content.
  static unsigned char byte_at(std::uint64_t offset);
  // The content of a file of `size` deterministic bytes (for small files in tests).
  static std::string content(std::uint64_t size);
};

struct FileHandle {
  std::string path;
  std::string url;  // base_url() + path
};

class FakeBackend {
 public:
  static constexpr std::string_view kApiPrefix = "/functions/v1/tavrel/agent-api";

  struct Options {
    bool tls = false;            // server.pem, signed by the test root
    bool untrusted_tls = false;  // untrusted.pem, self-signed
  };

  FakeBackend();
  explicit FakeBackend(Options options);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "http://127.0.0.1:PORT" (or https).
  std::string base_url() const;
  std::uint16_t port() const;
  // A backend configuration pointing at this server.
  api::BackendConfig backend_config(std::string anon_key = "test-anon-key") const;

  // Scripts a route, matched exactly on method and path (without the query). Unscripted
  // routes answer 404. A later call for the same route replaces the earlier one.
  void on(std::string method, std::string path, Reply reply);
  // One reply per call, in order; the last one repeats.
  void on(std::string method, std::string path, std::vector<Reply> replies);
  // Called on the server's thread for every request of the route.
  void on(std::string method, std::string path, std::function<Reply(const Request&)> handler);
  // The same under the agent-API prefix: on_api("POST", "/heartbeat", ...).
  void on_api(std::string method, std::string path, Reply reply);
  void on_api(std::string method, std::string path, std::vector<Reply> replies);
  void on_api(std::string method, std::string path, std::function<Reply(const Request&)> h);

  // Every request so far, in arrival order (logged as soon as it is read).
  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view method, std::string_view path) const;
  std::vector<Request> api_requests(std::string_view method, std::string_view path) const;
  // Waits until `count` requests of the route have arrived; false on timeout.
  bool wait_for_request(std::string_view method, std::string_view path, std::size_t count,
                        std::chrono::milliseconds timeout) const;
  bool wait_for_api_request(std::string_view method, std::string_view path, std::size_t count,
                            std::chrono::milliseconds timeout) const;

  // Requests to a held route wait (logged, unanswered) until the route is released.
  void hold(std::string method, std::string path);
  void release(std::string method, std::string path);

  // Serves GET `path` as a file; streamed, never held in memory whole.
  FileHandle serve_file(std::string path, FileSpec file_spec);
  // Body bytes written for files so far (all files).
  std::uint64_t file_bytes_sent() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::test
