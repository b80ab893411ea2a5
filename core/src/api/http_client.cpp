#include "api/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/utf8.hpp"
#include "net/plain_transport.hpp"
#include "net/trust_anchors.hpp"

namespace tavrel::api {

namespace asio = boost::asio;

namespace {

constexpr long kMaxRedirects = 10;
constexpr long kStreamBufferBytes = 256L * 1024;

[[noreturn]] void fatal_http_client() {
  std::fputs("http client\n", stderr);
  std::abort();
}

// Plain http only to a loopback host, read by libcurl's own URL parser so that the check sees
// the host libcurl connects to. A URL libcurl cannot parse is left to libcurl to refuse.
bool plain_http_refused(const char* url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return true;
  bool refused = false;
  if (curl_url_set(parsed, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        std::string_view(scheme) == "http") {
      refused = curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK ||
                !net::is_loopback_host(host);
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  return refused;
}

// libcurl drops a custom header "name: value" with nothing but white space after the colon,
// and sends "name;" as the header with an empty value: an empty key still goes out, since a
// receiver tells a missing header from an empty one.
std::string header_line(const std::string& name, std::string_view value) {
  if (value.find_first_not_of(" \t") == std::string_view::npos) return name + ";";
  return (name + ": ").append(value);
}

bool is_plain_http(const std::string& url) {
  return url.size() >= 7 && utf8::starts_with_ascii_ci(url, "http://");
}

// libcurl's own reading of the environment: "no_proxy" first, then "NO_PROXY".
std::optional<std::string> environment_no_proxy() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name)) return std::string(value);
  }
  return std::nullopt;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The awaiting coroutine's completion handler, type-erased.
class Completion {
 public:
  virtual ~Completion() = default;
  // Delivers the result on the caller's executor, never on the HTTP thread.
  virtual void post(Result<HttpResponse> result) = 0;
};

template <class Handler>
class CompletionFor final : public Completion {
 public:
  explicit CompletionFor(Handler h)
      : handler_(std::move(h)),
        // Keeps the caller's run loop alive until the result is delivered.
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void post(Result<HttpResponse> result) override {
    auto ex = work_;
    asio::post(ex, [h = std::move(handler_), r = std::move(result),
                    w = std::move(work_)]() mutable { std::move(h)(std::move(r)); });
  }

 private:
  Handler handler_;
  asio::any_io_executor work_;
};

// The completions owed to the coroutines of one execution context. The HTTP thread posts into
// that context only through here, under the lock, and the context's shutdown closes it: from
// then on nothing is posted there, and the completions still owed (with the coroutines they
// hold) are destroyed by the shutdown, while the context still lives. So a client that outlives
// a run time, or ends after it, never touches a context that is gone.
class OwedCompletions {
 public:
  // Called from a coroutine of the context, so never after its shutdown, which runs none.
  std::uint64_t add(std::unique_ptr<Completion> completion) {
    std::lock_guard lock(mu_);
    const std::uint64_t key = next_++;
    owed_.emplace(key, std::move(completion));
    return key;
  }

  void deliver(std::uint64_t key, Result<HttpResponse> result) {
    std::unique_ptr<Completion> completion;
    std::lock_guard lock(mu_);
    auto it = owed_.find(key);
    if (it == owed_.end()) return;
    completion = std::move(it->second);
    owed_.erase(it);
    // Posted under the lock: a shutdown that closes meanwhile comes after it, and the
    // context's own shutdown then destroys what was posted.
    completion->post(std::move(result));
  }

  void close() {
    std::unordered_map<std::uint64_t, std::unique_ptr<Completion>> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(owed_);
    }
    // Off the lock: a coroutine destroyed here may hold the last reference to a client, whose
    // end finishes its transfers through `deliver`.
    dropped.clear();
  }

 private:
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Completion>> owed_;
};

// Added to each execution context that awaits a reply; a context shuts its services down, the
// later added first, before the queued handlers go, and before it is destroyed.
class CompletionGate final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit CompletionGate(asio::execution_context& context) : service(context) {}
  const std::shared_ptr<OwedCompletions>& owed() const { return owed_; }

 private:
  void shutdown() override { owed_->close(); }
  const std::shared_ptr<OwedCompletions> owed_ = std::make_shared<OwedCompletions>();
};

asio::execution_context::id CompletionGate::id;

}  // namespace

bool is_header_text_safe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_url_accepted(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  // The flags libcurl's own transfer parses a request's URL with.
  const bool accepted = curl_url_set(parsed, CURLUPART_URL, url.c_str(),
                                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  curl_url_cleanup(parsed);
  return accepted;
}

std::string no_proxy_with_loopback(const std::optional<std::string>& environment) {
  if (environment && *environment == "*") return "*";  // libcurl: "*" alone means every host
  std::string list = environment.value_or("");
  if (!list.empty()) list += ",";
  return list + std::string(kLoopbackNoProxy);
}

namespace {
constexpr std::string_view kReplyTooLarge = "reply body larger than ";
}  // namespace

std::string reply_too_large_text(std::uint64_t cap) {
  return std::string(kReplyTooLarge) + std::to_string(cap) + " bytes";
}

bool is_reply_too_large_text(std::string_view text) {
  return text.starts_with(kReplyTooLarge);
}

struct Transfer {
  std::uint64_t id = 0;
  HttpRequest request;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  bool has_location = false;
  bool head_seen = false;
  bool final_head = false;  // the head of the reply that counts has arrived
  bool too_large = false;   // the body went over request.max_body_bytes
  bool insecure = false;    // a plain http URL (first or redirected) to a host not loopback
  bool paused = false;      // held for a busy sink (HTTP thread only)
  std::shared_ptr<OwedCompletions> owed;  // of the awaiting coroutine's context
  std::uint64_t owed_key = 0;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  void complete(Result<HttpResponse> result) { owed->deliver(owed_key, std::move(result)); }

  // Tells the sink the final reply's status once; false when the sink wants to stop.
  bool signal_head() {
    if (head_seen || request.sink == nullptr) return true;
    head_seen = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return request.sink->on_head(status);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {  // a new reply (after a redirect or a 1xx)
      t->response.headers.clear();
      t->has_location = false;
      t->final_head = false;
    } else if (utf8::trim_ascii(line).empty()) {  // end of a head
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      bool redirect =
          t->request.follow_redirects && t->has_location && is_followed_redirect(status);
      if (status >= 200 && !redirect) {
        t->final_head = true;
        if (!t->signal_head()) return 0;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name = utf8::to_lower_ascii(utf8::trim_ascii(line.substr(0, colon)));
      if (name == "location") t->has_location = true;
      t->response.headers.emplace_back(std::move(name),
                                       std::string(utf8::trim_ascii(line.substr(colon + 1))));
    }
    return size * count;
  }

  // Before every request of the transfer, redirects included: nothing goes out in clear to a
  // host other than loopback.
  static int on_prereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    char* url = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url == nullptr || plain_http_refused(url)) {
      t->insecure = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->request.sink == nullptr) {
      if (n > t->request.max_body_bytes - t->response.body.size()) {
        t->too_large = true;
        return 0;  // stops the transfer; nothing past the cap is kept
      }
      t->response.body.append(data, n);
      return n;
    }
    if (!t->signal_head()) return 0;
    if (n > 0 && t->request.sink->busy()) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (n > 0 && !t->request.sink->on_data(std::string_view(data, n))) return 0;
    return n;
  }

  // Builds the easy handle; false with `error` set when the request cannot be built.
  bool setup(const std::string& user_agent) {
    easy = curl_easy_init();
    if (easy == nullptr) {
      std::snprintf(error, sizeof error, "cannot create a request");
      return false;
    }
    const HttpRequest& r = request;
    if (plain_http_refused(r.url.c_str())) {
      std::snprintf(error, sizeof error, "%s", net::plain_transport_refused("http").c_str());
      return false;
    }
    for (const auto& [name, value] : r.headers) {
      // The value is never quoted: it may be a key or a token.
      if (!is_header_text_safe(name) || !is_header_text_safe(value)) {
        std::snprintf(error, sizeof error, "header %s holds a line break or NUL",
                      is_header_text_safe(name) ? name.c_str() : "name");
        return false;
      }
    }
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    if (curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, r.allowed_protocols.c_str()) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, r.allowed_protocols.c_str()) !=
            CURLE_OK) {
      std::snprintf(error, sizeof error, "unsupported protocol list");
      return false;
    }
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
    // Plain http is loopback only (above): a proxy of the environment would carry it, apikey
    // and bearer included, in clear off the machine. The environment's proxies stay for the
    // rest (https, and a redirect off loopback, which reaches on_prereq and is refused there).
    if (is_plain_http(r.url)) {
      const std::string no_proxy = no_proxy_with_loopback(environment_no_proxy());
      curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // Trust exactly the compiled-in anchors; no store of the system is read.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    std::string_view pem = net::trust_anchors_pem();
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);

    headers = curl_slist_append(headers, "Accept: */*");
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    for (const auto& [name, value] : r.headers) {
      headers = curl_slist_append(headers, header_line(name, value).c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    if (r.method == "GET" && !r.body) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (r.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      const std::string& body = r.body ? *r.body : std::string();
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body ? r.body->c_str() : "");
    }

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    if (r.sink) {
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kStreamBufferBytes);
    } else {
      // A Content-Length over the cap is refused before any of the body is read.
      curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body_bytes));
    }
    return true;
  }

  std::string failure_text(CURLcode code) const {
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
};

struct HttpClient::Impl {
  explicit Impl(Options o) : options(std::move(o)) {
    multi = curl_multi_init();
    if (multi == nullptr) fatal_http_client();
  }
  ~Impl() {
    active.clear();
    curl_multi_cleanup(multi);
  }

  void start(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mu);
      cancels.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  void resume(std::uint64_t id) {
    {
      std::lock_guard lock(mu);
      resumes.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
  }

  void finish(CURL* easy, std::optional<CURLcode> code) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, easy);
    if (!code) {
      t->complete(Fail(std::string(kRequestCancelled)));
    } else if (t->insecure) {
      t->complete(Fail(net::plain_transport_refused("http")));
    } else if (t->too_large || (*code == CURLE_FILESIZE_EXCEEDED && t->request.sink == nullptr)) {
      t->complete(Fail(reply_too_large_text(t->request.max_body_bytes)));
    } else if (*code != CURLE_OK && !(t->request.tolerate_broken_body && t->final_head)) {
      t->complete(Fail(t->failure_text(*code)));
    } else if (*code != CURLE_OK) {
      t->response.body.clear();  // read in part only: the caller sees an unreadable body
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t->response.status);
      t->complete(std::move(t->response));
    } else {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t->response.status);
      t->signal_head();  // an empty body: the sink still learns the status
      t->complete(std::move(t->response));
    }
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> added;
      std::vector<std::uint64_t> cancelled;
      std::vector<std::uint64_t> resumed;
      bool stop_now = false;
      {
        std::lock_guard lock(mu);
        added.swap(incoming);
        cancelled.swap(cancels);
        resumed.swap(resumes);
        stop_now = stopping;
      }
      for (auto& t : added) {
        if (!t->setup(options.user_agent)) {
          t->complete(Fail(std::string(t->error)));
          continue;
        }
        CURL* easy = t->easy;
        curl_multi_add_handle(multi, easy);
        active.emplace(easy, std::move(t));
      }
      for (std::uint64_t id : cancelled) {
        auto it = std::find_if(active.begin(), active.end(),
                               [&](const auto& kv) { return kv.second->id == id; });
        if (it != active.end()) finish(it->first, std::nullopt);
      }
      for (std::uint64_t id : resumed) {
        auto it = std::find_if(active.begin(), active.end(),
                               [&](const auto& kv) { return kv.second->id == id; });
        if (it == active.end() || !it->second->paused) continue;
        it->second->paused = false;
        curl_easy_pause(it->first, CURLPAUSE_CONT);  // may deliver the held chunk at once
      }
      if (stop_now) {
        while (!active.empty()) {
          std::unique_ptr<Transfer> t = std::move(active.begin()->second);
          active.erase(active.begin());
          curl_multi_remove_handle(multi, t->easy);
          t->complete(Fail("http client closed"));
        }
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // Idle, the thread sleeps until a request, a cancel or the stop wakes it: an idle agent
      // must not tick. With transfers running, libcurl shortens the wait to its own timers.
      constexpr int kIdleWaitMs = 24 * 60 * 60 * 1000;
      curl_multi_poll(multi, nullptr, 0, active.empty() ? kIdleWaitMs : 1000, nullptr);
    }
  }

  Options options;
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancels;
  std::vector<std::uint64_t> resumes;
  bool stopping = false;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;  // HTTP thread only
  std::atomic<std::uint64_t> next_id{1};
  asio::thread_pool file_pool{1};
};

std::shared_ptr<HttpClient> HttpClient::create(Options options) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal_http_client();
  });
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

HttpClient::HttpClient(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

HttpClient::~HttpClient() {
  impl_->stop();
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
  } else {
    impl_->thread.join();
  }
  impl_->file_pool.join();
}

asio::any_io_executor HttpClient::file_executor() {
  return impl_->file_pool.get_executor();
}

async::Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  std::weak_ptr<Impl> weak = impl_;
  auto initiate = [weak, &request](auto handler) {
    auto impl = weak.lock();
    auto t = std::make_unique<Transfer>();
    t->id = impl->next_id++;
    t->request = std::move(request);
    if (t->request.sink != nullptr) {
      t->request.sink->attach([weak, id = t->id] {
        if (auto live = weak.lock()) live->resume(id);
      });
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak, id = t->id](asio::cancellation_type) {
        if (auto live = weak.lock()) live->cancel(id);
      });
    }
    asio::execution_context& context =
        asio::query(asio::get_associated_executor(handler),
                    asio::execution::context_as<asio::execution_context&>);
    t->owed = asio::use_service<CompletionGate>(context).owed();
    t->owed_key =
        t->owed->add(std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler)));
    impl->start(std::move(t));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(Result<HttpResponse>)>(initiate,
                                                                      asio::use_awaitable);
}

}  // namespace tavrel::api
