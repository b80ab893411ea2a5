#include "api/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace tavrel {

namespace asio = boost::asio;

namespace {

std::string system_text(int err) {
  return std::generic_category().message(err);
}

// Runs `f` on `pool` and resumes the caller on its own executor.
template <class R, class F>
asio::awaitable<R> run_on(asio::any_io_executor pool, F f) {
  auto initiate = [pool, &f](auto handler) {
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    asio::post(pool, [h = std::move(handler), f = std::move(f), work]() mutable {
      R r = f();
      asio::post(work,
                 [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      initiate, asio::use_awaitable);
}

// Streams the body into the destination on the HTTP thread, as it arrives. The file is only
// opened once a 2xx head has come, so a failure reply leaves an existing file untouched.
class FileSink final : public BodySink {
 public:
  enum class Stop { kNone, kNotOk, kTooLarge, kOpenFailed, kWriteFailed };

  FileSink(std::filesystem::path dest, std::uint64_t max_bytes)
      : dest_(std::move(dest)), max_bytes_(max_bytes) {}
  ~FileSink() override { close(); }

  bool on_head(long status) override {
    status_ = status;
    if (status < 200 || status > 299) return stop(Stop::kNotOk);
    fd_ = ::open(dest_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return stop(Stop::kOpenFailed, errno);
    ::fchmod(fd_, 0600);  // a file left by an earlier attempt may carry another mode
    return true;
  }

  bool on_data(std::string_view chunk) override {
    // Counted before writing: the chunk that crosses the limit is not written at all.
    if (chunk.size() > max_bytes_ - total_) return stop(Stop::kTooLarge);
    total_ += chunk.size();
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return stop(Stop::kWriteFailed, errno);
      if (n == 0) return stop(Stop::kWriteFailed, EIO);
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  Stop stopped() const { return stop_; }
  long status() const { return status_; }
  int fd() const { return fd_; }
  std::uint64_t total() const { return total_; }
  const std::string& error_text() const { return error_; }

 private:
  bool stop(Stop why, int err = 0) {
    stop_ = why;
    if (err != 0) error_ = system_text(err);
    return false;
  }

  std::filesystem::path dest_;
  std::uint64_t max_bytes_;
  int fd_ = -1;
  std::uint64_t total_ = 0;
  long status_ = 0;
  Stop stop_ = Stop::kNone;
  std::string error_;
};

}  // namespace

Status check_download_link(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("invalid download link");
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return Fail("unsupported download link: only http and https links are fetched");
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return Fail("invalid download link: no host");
  }
  return {};
}

asio::awaitable<Result<std::uint64_t, ApiError>> download_to_file(HttpClient& http, std::string url,
                                                                  std::filesystem::path dest,
                                                                  DownloadLimits limits) {
  if (auto ok = check_download_link(url); !ok)
    co_return Fail(ApiError::network(ok.error().message()));

  FileSink sink(dest, limits.max_bytes);
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.connect_timeout = limits.connect_timeout;
  request.total_timeout = limits.total_timeout;
  request.follow_redirects = true;
  request.allowed_protocols = "http,https";
  request.sink = &sink;
  auto reply = co_await http.send(std::move(request));

  switch (sink.stopped()) {
    case FileSink::Stop::kNotOk:
      co_return Fail(
          ApiError::http("download_failed", nullptr, static_cast<std::uint16_t>(sink.status())));
    case FileSink::Stop::kTooLarge: {
      sink.close();
      co_await run_on<int>(http.file_executor(), [&dest] {
        std::error_code ignored;
        std::filesystem::remove(dest, ignored);
        return 0;
      });
      co_return Fail(ApiError::http("file_too_large", nullptr, 413));
    }
    case FileSink::Stop::kOpenFailed:
    case FileSink::Stop::kWriteFailed:
      sink.close();
      co_return Fail(ApiError::network(sink.error_text()));
    case FileSink::Stop::kNone:
      break;
  }
  if (!reply) {
    sink.close();
    co_return Fail(ApiError::network(reply.error().message()));
  }

  int fd = sink.fd();
  int err = co_await run_on<int>(http.file_executor(), [fd] {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  });
  sink.close();
  if (err != 0) co_return Fail(ApiError::network(system_text(err)));
  co_return sink.total();
}

}  // namespace tavrel
