#include "api/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "async/runtime.hpp"
#include "common/utf8.hpp"

namespace tavrel::api {

namespace asio = boost::asio;

namespace {

std::string system_text(int err) {
  return std::generic_category().message(err);
}

// Runs `f` on `pool` and resumes the caller on its own executor.
template <class R, class F>
async::Task<R> run_on(asio::any_io_executor pool, F f) {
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

// Body bytes that may wait for the file while a write runs; past them the transfer is held.
constexpr std::size_t kMaxPendingBytes = 1u << 20;

// The state a download shares with its file work, which may outlive the request (an abandoned
// download's last write still runs to its end).
struct FileState {
  std::mutex mu;
  bool in_flight = false;      // a file job runs or waits on the strand
  bool resume_wanted = false;  // the transfer was held for the file
  std::string pending;         // received, not yet handed to a write
  std::optional<std::string> error;
  std::function<void()> resume;
  FileHandle file;  // touched by the file jobs only, one after another
};

// Hands the body to the file work of one download (jobs on a strand over the client's file
// pool, so they run one after another and in order): the HTTP thread never touches the disk,
// and at most kMaxPendingBytes wait while a write runs. The destination is made fresh only once
// a 2xx head has come, so a failure reply leaves what was there untouched.
class FileSink final : public BodySink {
 public:
  enum class Stop { kNone, kNotOk, kTooLarge, kFileFailed };

  FileSink(const asio::any_io_executor& files, std::filesystem::path dest, std::uint64_t max_bytes)
      : files_(asio::make_strand(files)),
        dest_(std::move(dest)),
        max_bytes_(max_bytes),
        state_(std::make_shared<FileState>()) {}

  void attach(std::function<void()> resume) override { state_->resume = std::move(resume); }

  bool on_head(long status) override {
    status_ = status;
    if (status < 200 || status > 299) return stop(Stop::kNotOk);
    {
      std::lock_guard lock(state_->mu);
      state_->in_flight = true;
    }
    asio::post(files_, [state = state_, dest = dest_] {
      auto made = create_fresh_file(dest);
      if (made) {
        state->file = std::move(made).value();
      } else {
        std::lock_guard lock(state->mu);
        state->error = made.error().message();
      }
      drain(*state);
    });
    return true;
  }

  bool busy() override {
    std::lock_guard lock(state_->mu);
    if (state_->pending.size() < kMaxPendingBytes) return false;
    state_->resume_wanted = true;
    return true;
  }

  bool on_data(std::string_view chunk) override {
    // Counted before writing: the chunk that crosses the limit is not written at all.
    if (chunk.size() > max_bytes_ - total_) return stop(Stop::kTooLarge);
    total_ += chunk.size();
    bool start = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->error) return stop(Stop::kFileFailed);
      state_->pending.append(chunk);
      start = !state_->in_flight;
      state_->in_flight = true;
    }
    if (start) asio::post(files_, [state = state_] { drain(*state); });
    return true;
  }

  Stop stopped() const { return stop_; }
  long status() const { return status_; }
  std::uint64_t total() const { return total_; }
  asio::any_io_executor files() const { return files_; }
  std::shared_ptr<FileState> state() const { return state_; }

 private:
  static std::optional<std::string> write_all(const FileHandle& file, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_text(errno);
      if (n == 0) return system_text(EIO);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  // Writes what is pending until nothing is, on the strand; a failure is kept for the next
  // chunk and for the end. A held transfer goes on as soon as the pending bytes are taken.
  static void drain(FileState& s) {
    std::string bytes;
    for (;;) {
      std::function<void()> resume;
      {
        std::lock_guard lock(s.mu);
        bytes.clear();
        if (!s.error) bytes.swap(s.pending);
        if (bytes.empty()) s.in_flight = false;
        if (s.resume_wanted) resume = s.resume;
        s.resume_wanted = false;
      }
      if (resume) resume();
      if (bytes.empty()) return;
      if (auto failed = write_all(s.file, bytes)) {
        std::lock_guard lock(s.mu);
        s.error = std::move(failed);
      }
    }
  }

  bool stop(Stop why) {
    stop_ = why;
    return false;
  }

  asio::any_io_executor files_;
  std::filesystem::path dest_;
  std::uint64_t max_bytes_;
  std::shared_ptr<FileState> state_;
  std::uint64_t total_ = 0;
  long status_ = 0;
  Stop stop_ = Stop::kNone;
};

// The end of the file work, after every write: the data flushed to disk and the descriptor
// handed over, or the first failure's text.
struct Finished {
  int fd = -1;
  std::optional<std::string> error;
};

Finished finish_file(FileState& s) {
  std::lock_guard lock(s.mu);
  if (s.error) return {-1, s.error};
  if (!s.file.is_open()) return {-1, "the job file was not created"};
  while (::fsync(s.file.fd()) != 0) {
    if (errno != EINTR) return {-1, system_text(errno)};
  }
  return {s.file.release(), std::nullopt};
}

}  // namespace

Status check_download_link(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("invalid download link");
  const std::string scheme = utf8::to_lower_ascii(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return Fail("unsupported download link: only http and https links are fetched");
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return Fail("invalid download link: no host");
  }
  return {};
}

namespace {

// A download cancelled by its caller leaves nothing behind. File work queued before the end may
// still create or write the file after the caller has removed it, so the removal is queued
// behind that work on the same strand, and it removes only the file this download made (a later
// download may have put its own there).
void discard_partial_file(const asio::any_io_executor& files, std::shared_ptr<FileState> state,
                          std::filesystem::path dest) {
  asio::post(files, [state = std::move(state), dest = std::move(dest)] {
    FileHandle file;
    {
      std::lock_guard lock(state->mu);
      file = std::move(state->file);
    }
    if (!file.is_open()) return;
    struct stat made {};
    struct stat there {};
    if (::fstat(file.fd(), &made) == 0 && ::lstat(dest.c_str(), &there) == 0 &&
        made.st_dev == there.st_dev && made.st_ino == there.st_ino) {
      ::unlink(dest.c_str());
    }
  });
}

}  // namespace

ApiTask<DownloadedFile> download_to_file(HttpClient& http, std::string url,
                                         std::filesystem::path dest, DownloadLimits limits) {
  if (auto ok = check_download_link(url); !ok)
    co_return Fail(ApiError::network(ok.error().message()));

  FileSink sink(http.file_executor(), dest, limits.max_bytes);
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.connect_timeout = limits.connect_timeout;
  request.total_timeout = limits.total_timeout;
  request.follow_redirects = true;
  request.allowed_protocols = "http,https";
  request.sink = &sink;
  auto reply = co_await http.send(std::move(request));
  const std::shared_ptr<FileState> state = sink.state();

  switch (sink.stopped()) {
    case FileSink::Stop::kNotOk:
      co_return Fail(
          ApiError::http("download_failed", nullptr, static_cast<std::uint16_t>(sink.status())));
    case FileSink::Stop::kTooLarge: {
      // After the writes before it: the file is closed, then deleted.
      // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
      const asio::any_io_executor files = sink.files();
      auto remove = [state, dest] {
        {
          std::lock_guard lock(state->mu);
          state->file = FileHandle();
        }
        ::unlink(dest.c_str());
        return 0;
      };
      co_await run_on<int>(files, std::move(remove));
      co_return Fail(ApiError::http("file_too_large", nullptr, 413));
    }
    case FileSink::Stop::kFileFailed: {
      std::string text;
      {
        std::lock_guard lock(state->mu);
        text = state->error.value_or("cannot write the job file");
      }
      co_return Fail(ApiError::network(std::move(text)));
    }
    case FileSink::Stop::kNone:
      break;
  }
  if (!reply) {
    // A failed transfer's file is left to the caller, which removes it, unless the caller
    // cancelled: a halted job task cannot wait for the file work still queued here.
    if (reply.error().message() == kRequestCancelled)
      discard_partial_file(sink.files(), state, dest);
    co_return Fail(ApiError::network(reply.error().message()));
  }

  const asio::any_io_executor files = sink.files();
  auto finish = [state] { return finish_file(*state); };
  Finished done = co_await run_on<Finished>(files, std::move(finish));
  if (done.error) co_return Fail(ApiError::network(*done.error));
  co_return DownloadedFile{sink.total(), FileHandle(done.fd)};
}

}  // namespace tavrel::api
