#pragma once

// The job-file download: a plain streaming GET of the job's link into a file.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "api/api_error.hpp"
#include "api/http_client.hpp"
#include "common/files.hpp"
#include "common/result.hpp"

namespace tavrel::api {

struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{1'800'000};
  std::uint64_t max_bytes = 4'294'967'296;  // exactly this many is accepted
};

// A finished download: the count of body bytes and the file, still open for reading and
// writing, flushed to disk.
struct DownloadedFile {
  std::uint64_t bytes = 0;
  FileHandle file;
};

// Only http and https links, also after redirects; no agent-API header goes with it. Only after
// a 2xx head is the destination made fresh (whatever was at the path is removed, never written
// through) and created exclusively with mode 0600; every file step runs on the client's file
// pool, one after another, never on the HTTP thread. Non-2xx: Http "download_failed" with that
// status, `dest` untouched. Past the limit: `dest` deleted, Http "file_too_large" 413. Any other
// failure: Network, the part written so far left to the caller.
ApiTask<DownloadedFile> download_to_file(HttpClient& http, std::string url,
                                         std::filesystem::path dest, DownloadLimits limits);

// Whether a link may be fetched at all: an http or https URL with a host.
Status check_download_link(std::string_view url);

}  // namespace tavrel::api
