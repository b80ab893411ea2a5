#pragma once

// The HTTP engine every backend call goes through: one libcurl multi handle driven by its own
// thread, so no thread of the run time ever waits on the network. Connections are pooled per
// client. TLS peers are verified against the compiled-in trust anchors only; proxies come from
// the environment (libcurl's rules), except for plain http, which goes only to loopback and
// never through a proxy, so that nothing is sent in clear past the machine.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "common/result.hpp"

namespace tavrel::api {

// Receives a streamed body on the HTTP thread. It must outlive the request; no call comes
// after the request has completed.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The status of the final reply (after redirects), once, before any data. false stops the
  // transfer.
  virtual bool on_head(long status) = 0;
  // One chunk of the body, in order. false stops the transfer.
  virtual bool on_data(std::string_view chunk) = 0;
  // Asked before each chunk: true holds the transfer (the chunk is kept and comes again) until
  // the sink calls the resume function it was given, so a sink that hands its chunks to another
  // thread can keep the body from piling up in memory.
  virtual bool busy() { return false; }
  // Given once, before any other call: `resume` may be called from any thread, at any time.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): by value for the overriders that keep it
  virtual void attach(std::function<void()> resume) { (void)resume; }
};

// The failure text of a request cancelled by its caller (a halt), which nothing waits for.
inline constexpr std::string_view kRequestCancelled = "request cancelled";

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Each is sent as given, an empty value as an empty header.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{60'000};  // until the body is read in full
  bool follow_redirects = false;
  // Schemes the request and its redirects may use (libcurl's list form).
  std::string allowed_protocols = "http,https";
  // A body that breaks off after the head completes the request with what status it had and
  // an empty body, instead of failing it.
  bool tolerate_broken_body = false;
  // When set, the body goes to the sink instead of HttpResponse::body.
  BodySink* sink = nullptr;
  // A body held in memory (no sink) longer than this fails the request before more of it is
  // kept, whatever `tolerate_broken_body` says: replies are small JSON documents.
  std::uint64_t max_body_bytes = kMaxReplyBytes;

  static constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{4} * 1024 * 1024;
};

// Whether a header name or value can go on the wire as it is: CR or LF would end the header and
// start one of the sender's choosing, and NUL would cut it short. A request with any other is
// refused before anything is sent, whatever the value's source.
bool is_header_text_safe(std::string_view text);

// Whether libcurl takes `url` as a request's URL. It refuses one with a space anywhere, or a
// host name it cannot read, and fails such a request before anything is sent.
bool is_url_accepted(const std::string& url);

// The hosts a plain http request (loopback only) never reaches through a proxy.
inline constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";
// The no-proxy list of a plain http request: the environment's own (no_proxy, else NO_PROXY),
// with the loopback hosts added.
std::string no_proxy_with_loopback(const std::optional<std::string>& environment);

// The failure text of a reply body over the request's cap.
std::string reply_too_large_text(std::uint64_t cap);
// Whether a failure's text is reply_too_large_text's, whatever the cap.
bool is_reply_too_large_text(std::string_view text);

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  struct Options {
    std::string user_agent;
  };

  // Never fails; a client that cannot be built at all ends the program ("http client").
  static std::shared_ptr<HttpClient> create(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Completes on the awaiting coroutine's executor. A failure to send, a time limit, a broken
  // body or a stop by the sink is an Error with libcurl's one-line description.
  async::Task<Result<HttpResponse>> send(HttpRequest request);

  // A thread for the file work of streamed downloads (create, every write, sync, delete), so
  // that neither the run time's workers nor the HTTP thread wait on the disk.
  boost::asio::any_io_executor file_executor();

  struct Impl;

 private:
  explicit HttpClient(Options options);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel::api
