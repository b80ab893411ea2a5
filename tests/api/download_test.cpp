/*
 * Drives downloads from a fake HTTP backend into a temporary folder and checks the byte count, the
 * error and what is left on disk. The fixture holds the backend, the folder and one destination
 * path; gtest builds a new one for each test, while cases looped inside a test share it. A test
 * registers a route, then fetches its URL through a helper that runs the coroutine to its end and
 * keeps only the byte count or the error. Two tests call the client directly: one needs another
 * destination, the other the open file in the result.
 */
#include "api/download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "api/api_client.hpp"
#include "api/platform.hpp"
#include "support/fake_backend.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::FakeBackend;
using test::FileSpec;
using test::Reply;
using test::run_task;

// A file that is missing or can't be opened reads as "", the same as an empty one, so a test that
// must tell them apart asks the file system as well.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class DownloadTest : public testing::Test {
 protected:
  // The default size limit is 2^32 bytes, one more than 32 bits can hold, and the default time
  // limit is 30 minutes. A test passes a small value for the limit it wants to hit.
  api::ApiClient client(std::uint64_t max_bytes = 4'294'967'296,
                        std::chrono::milliseconds total = std::chrono::milliseconds(1'800'000)) {
    api::ApiClientOptions o;
    o.max_download_bytes = max_bytes;
    o.download_timeout = total;
    return api::ApiClient::create(backend.backend_config(), "device-token", o);
  }
  // The client is taken by value, so a temporary passed in lives until the transfer has ended. The
  // result, with its file object, is gone by the time the caller looks at the destination by its
  // path.
  Result<std::uint64_t, api::ApiError> download(const std::string& url, api::ApiClient api) {
    auto r = run_task(api.download_file(url, dest));
    if (!r) return Fail(std::move(r).error());
    return r->bytes;
  }

  // The order matters: members are initialised as declared, and the destination is built from the
  // folder path, which is taken from the temporary folder.
  FakeBackend backend;
  test::TempDir temp{"tavrel-download"};
  const fs::path dir = temp.path();
  const fs::path dest = dir / "job-1.pdf";
};

TEST_F(DownloadTest, LimitBoundary) {
  // One chunk (the file is far below the server's chunk size) crosses the limit in its middle.
  struct Case {
    std::uint64_t size;
    std::uint64_t cap;
    bool accepted;
  };
  // The limit is inclusive: 1000 bytes pass a limit of 1000, and 1001 don't. A limit of 0 means no
  // bytes at all rather than no limit, so the empty file passes and a single byte is refused.
  const Case cases[] = {{1000, 1000, true},
                        {1001, 1000, false},
                        {300'000, 100'000, false},
                        {0, 0, true},
                        {1, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.cap));
    // An older file makes both outcomes visible: a success must replace its text, and a refusal
    // for size must leave no file, not even this one.
    std::ofstream(dest) << "old";
    auto file = backend.serve_file("/f", FileSpec::sized(c.size));
    auto r = download(file.url, client(c.cap));
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, c.size);
      EXPECT_EQ(read_file(dest), FileSpec::content(c.size));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), api::ApiError::http("file_too_large", nullptr, 413));
      EXPECT_FALSE(fs::exists(dest));
    }
  }
  EXPECT_EQ(api::ApiClientOptions{}.max_download_bytes, 4'294'967'296u);
}

TEST_F(DownloadTest, BigFileStreamsIntact) {
  // 5 MiB and 17 bytes, so the body spans many reads and its last piece is an odd remainder.
  const std::uint64_t size = 5 * 1024 * 1024 + 17;
  auto file = backend.serve_file("/big", FileSpec::sized(size));
  auto r = download(file.url, client());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, size);
  EXPECT_EQ(read_file(dest), FileSpec::content(size));
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mask drops the file type bits; what stays must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DownloadTest, FailureReplyLeavesTheFileUntouched) {
  for (int status : {403, 404, 500}) {
    SCOPED_TRACE(status);
    // Written anew for each status. Unlike a file that proves too large, a failure reply must not
    // touch what is already there.
    std::ofstream(dest) << "earlier attempt";
    backend.on("GET", "/gone", Reply::text("nope", status));
    auto r = download(backend.base_url() + "/gone", client());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              api::ApiError::http("download_failed", nullptr, static_cast<uint16_t>(status)));
    EXPECT_EQ(read_file(dest), "earlier attempt");
  }
  // The route still answers with 500, the last status of the loop. With no earlier file, the
  // failure must not create one either.
  fs::remove(dest);
  EXPECT_FALSE(download(backend.base_url() + "/gone", client()));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadTest, AnyTwoHundredIsTheFile) {
  std::ofstream(dest) << "earlier attempt";
  backend.on("GET", "/empty", Reply::text("", 200));
  auto empty = download(backend.base_url() + "/empty", client());
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, 0u);
  EXPECT_EQ(read_file(dest), "");

  backend.on("GET", "/204", Reply::empty(204));
  EXPECT_EQ(*download(backend.base_url() + "/204", client()), 0u);
  // A partial-content status counts as the whole file: the 8 characters of the body are the 8
  // bytes reported.
  backend.serve_file("/206", FileSpec::of("%PDF-1.7").with_status(206));
  EXPECT_EQ(*download(backend.base_url() + "/206", client()), 8u);
  EXPECT_EQ(read_file(dest), "%PDF-1.7");
}

TEST_F(DownloadTest, SendsNoAgentHeader) {
  auto file = backend.serve_file("/f", FileSpec::sized(10));
  ASSERT_TRUE(download(file.url + "?token=x", client()));
  auto reqs = backend.requests("GET", "/f");
  // Exactly one request: the download neither probes the link first nor fetches it twice.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "token=x");
  // The client was created with a device token, yet the file request must carry none of these
  // headers.
  for (const char* h : {"apikey", "x-region", "authorization"}) {
    EXPECT_EQ(reqs[0].header(h), std::nullopt) << h;
  }
  EXPECT_EQ(reqs[0].header("user-agent"),
            "TavrelAgent/" + std::string(api::kAgentVersion) + " (linux)");
}

TEST_F(DownloadTest, BrokenTransfersAreNetworkFailures) {
  auto stalled = backend.serve_file("/stall", FileSpec::sized(100'000).stalled_after(5000));
  // Stalled for ever: only the limit ends the transfer (without it, the bound of the wait for
  // the call fails the test).
  auto start = std::chrono::steady_clock::now();
  auto r = download(stalled.url, client(4'294'967'296, std::chrono::milliseconds(300)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_network()) << r.error().display();
  // The lower bound shows that the 300 ms limit ended the transfer, and not some earlier error.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(fs::file_size(dest), 5000u);  // left to the caller

  // This client has the default limit of 30 minutes, so the failure comes from the closed
  // connection. The 777 bytes received stay on disk.
  auto dropped = backend.serve_file("/drop", FileSpec::sized(100'000).dropped_after(777));
  auto d = download(dropped.url, client());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is_network()) << d.error().display();
  EXPECT_EQ(fs::file_size(dest), 777u);

  backend.on("GET", "/hangup", Reply::dropped());
  EXPECT_TRUE(download(backend.base_url() + "/hangup", client()).error().is_network());
}

TEST_F(DownloadTest, OnlyHttpLinksAreFetched) {
  fs::path secret = dir / "secret.txt";
  std::ofstream(secret) << "local data";
  backend.on("GET", "/to-file",
             Reply::empty(302).with_header("Location", "file://" + secret.string()));
  backend.serve_file("/real", FileSpec::sized(42));
  // The counterpart to the refused redirect: a relative one that stays on HTTP must be followed,
  // to the 42 bytes of the real file.
  backend.on("GET", "/to-real", Reply::empty(302).with_header("Location", "/real"));

  const std::string refused[] = {"file://" + secret.string(),
                                 "ftp://127.0.0.1/x",
                                 "gopher://127.0.0.1/",
                                 "not a url",
                                 "http:///nohost",
                                 backend.base_url() + "/to-file"};
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    auto r = download(url, client());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_network());
    // Had a file link been followed, directly or by redirect, its text would now be in the
    // destination.
    EXPECT_NE(read_file(dest), "local data");
  }
  EXPECT_EQ(*download(backend.base_url() + "/to-real", client()), 42u);
}

TEST_F(DownloadTest, MissingFolderIsANetworkFailure) {
  auto file = backend.serve_file("/f", FileSpec::sized(10));
  // The cause is local, but it is reported as a network failure, and the parent folder is not
  // created.
  auto r = run_task(client().download_file(file.url, dir / "absent" / "job.pdf"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_network());
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// Whatever was planted at the destination is replaced, never written through, and nothing
// blocks on it (a FIFO there once held the HTTP thread of the account until someone read it).
// The result carries the new file itself, open.
TEST_F(DownloadTest, PlantedDestinationIsReplacedNotFollowed) {
  const fs::path victim = dir / "victim.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"link to another file", [&] { fs::create_symlink(victim, dest); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(dest.c_str(), 0600), 0); }},
  };
  auto file = backend.serve_file("/f", FileSpec::sized(300'000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(victim) << "keep me";
    ::chmod(victim.c_str(), 0644);
    c.plant();
    auto api = client();
    // The download runs on a thread of its own so that the test can give up on it after 20
    // seconds.
    auto running =
        std::async(std::launch::async, [&] { return run_task(api.download_file(file.url, dest)); });
    if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Opening a FIFO for reading without blocking returns at once and releases a writer stuck in
      // its own open. Otherwise the wait below, and the future's destructor, could hang.
      int fd = ::open(dest.c_str(), O_RDONLY | O_NONBLOCK);  // lets a blocked writer go
      ADD_FAILURE() << "the download blocked on what was planted";
      running.wait();
      if (fd >= 0) ::close(fd);
      continue;
    }
    auto r = running.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->bytes, 300'000u);
    ASSERT_TRUE(r->file.is_open());
    struct stat st {};
    ASSERT_EQ(::fstat(r->file.fd(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 300'000u);
    // symlink_status looks at the name itself, so a link still standing there would fail even if
    // it led to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
    EXPECT_EQ(read_file(dest), FileSpec::content(300'000));
    EXPECT_EQ(read_file(victim), "keep me");
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Frees the name for the next case, since neither a link nor a FIFO can be made over an
    // existing file.
    fs::remove(dest);
  }
}

}  // namespace
}  // namespace tavrel
