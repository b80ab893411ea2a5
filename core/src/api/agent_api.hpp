#pragma once

// The agent API as an engine holds it: ten operations, each awaited on the run time. Abandoning
// an operation (cancelling its awaiting coroutine) cancels its exchange. Implemented by
// ApiClient; engine tests may implement or mock it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.hpp"
#include "api/download.hpp"
#include "api/records.hpp"
#include "async/runtime.hpp"
#include "common/result.hpp"
#include "json/json.hpp"
#include "printing/printer.hpp"

namespace tavrel::api {

class AgentApi {
 public:
  virtual ~AgentApi() = default;

  // POST "/heartbeat" with the device record as the whole body.
  virtual ApiTask<HeartbeatReply> heartbeat(DeviceInfo device) = 0;
  // POST "/offline" {"reason": reason}.
  virtual ApiTask<void> offline(std::string reason) = 0;
  // POST "/printers" {"printers": [...]}.
  virtual ApiTask<void> report_printers(std::vector<printing::PrinterInfo> printers) = 0;
  // POST "/jobs/claim" {}; none when no job waits.
  virtual ApiTask<std::optional<ClaimedJob>> claim_job() = 0;
  // POST "/jobs/{id}/download": a fresh copy of a held job (mainly a new link).
  virtual ApiTask<ClaimedJob> job_download(std::string job_id, std::string claim_token) = 0;
  // POST "/jobs/{id}/status".
  virtual ApiTask<JobAck> job_status(std::string job_id, std::string claim_token,
                                     std::string status, json::Json detail) = 0;
  // POST "/jobs/{id}/release".
  virtual ApiTask<void> release_job(std::string job_id, std::string claim_token,
                                    std::string reason) = 0;
  // GET "/jobs/inflight".
  virtual ApiTask<std::vector<InflightJob>> inflight_jobs() = 0;
  // A plain GET of the job's link streamed into a fresh file at `dest`: the number of bytes
  // written and the file itself, so that what is checked and printed is that very file.
  virtual ApiTask<DownloadedFile> download_file(std::string url, std::filesystem::path dest) = 0;
  // POST "/log"; every outcome is dropped.
  virtual async::Task<void> send_log(std::string level, std::string code, std::string message,
                                     std::optional<std::string> job_id) = 0;
};

}  // namespace tavrel::api
