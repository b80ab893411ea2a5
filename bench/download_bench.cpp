// Job-file download on loopback: a 1 GiB file from the fake backend fetched with
// download_file and with `curl -s -o FILE URL`, three rounds each, interleaved. Prints the
// medians, the ratio ours/curl and our peak resident memory, which must not grow with the
// file's size (a 64 MiB download is measured first for comparison).

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "async/runtime.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Downloads with our client; seconds, or a negative number on failure.
double ours(tavrel::api::ApiClient& api, const std::string& url, const fs::path& dest,
            std::uint64_t size) {
  boost::asio::io_context io;
  std::optional<tavrel::Result<tavrel::api::DownloadedFile, tavrel::api::ApiError>> out;
  auto start = Clock::now();
  boost::asio::co_spawn(
      io,
      [&]() -> tavrel::async::Task<void> { out.emplace(co_await api.download_file(url, dest)); },
      [](std::exception_ptr) {});
  io.run();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!out || !*out || (*out)->bytes != size) {
    std::fprintf(stderr, "download failed: %s\n",
                 out && !*out ? out->error().display().c_str() : "wrong size");
    return -1;
  }
  return s;
}

double with_curl(const std::string& url, const fs::path& dest, std::uint64_t size) {
  std::string file = dest.string();
  std::vector<char*> argv = {const_cast<char*>("curl"),      const_cast<char*>("-s"),
                             const_cast<char*>("-o"),        file.data(),
                             const_cast<char*>(url.c_str()), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::error_code ec;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(dest, ec) != size) return -1;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // On a RAM disk where there is one, so that the figures are the transfer's, not the disk's
  // (ours syncs the file, curl does not).
  const fs::path base = std::getenv("BENCH_DIR") ? fs::path(std::getenv("BENCH_DIR"))
                        : fs::exists("/dev/shm") ? fs::path("/dev/shm")
                                                 : fs::temp_directory_path();
  const tavrel::test::TempDir bench_dir("tavrel-download-bench", base);
  const fs::path& dir = bench_dir.path();
  const fs::path dest = dir / "file.bin";

  tavrel::test::FakeBackend backend;
  const std::uint64_t small = 64ull << 20;
  const std::uint64_t big = 1ull << 30;
  auto small_file = backend.serve_file("/small.bin", tavrel::test::FileSpec::sized(small));
  auto big_file = backend.serve_file("/big.bin", tavrel::test::FileSpec::sized(big));
  auto api = tavrel::api::ApiClient::create(backend.backend_config(), "bench-token");

  int failures = 0;
  failures += ours(api, small_file.url, dest, small) < 0;
  fs::remove(dest);
  double rss_small = peak_rss_mib();

  std::vector<double> ours_s, curl_s;
  for (int round = 0; round < 3; ++round) {
    double a = ours(api, big_file.url, dest, big);
    fs::remove(dest);
    double b = with_curl(big_file.url, dest, big);
    fs::remove(dest);
    if (a < 0 || b < 0) {
      ++failures;
      continue;
    }
    ours_s.push_back(a);
    curl_s.push_back(b);
    std::printf("round %d: ours %.3f s, curl %.3f s\n", round + 1, a, b);
  }
  if (failures > 0 || ours_s.empty()) {
    std::fprintf(stderr, "%d downloads failed\n", failures);
    return 1;
  }
  double rss = peak_rss_mib();
  double m_ours = median(ours_s);
  double m_curl = median(curl_s);
  std::printf("ours_median_s=%.3f\n", m_ours);
  std::printf("curl_median_s=%.3f\n", m_curl);
  std::printf("ours_mib_per_s=%.0f\n", static_cast<double>(big) / (1 << 20) / m_ours);
  std::printf("rss_growth_64mib_to_1gib_mib=%.1f\n", rss - rss_small);
  std::printf("download_ratio=%.2f\n", m_ours / m_curl);
  std::printf("peak_rss_mib=%.0f\n", rss);
  return 0;
}
