#pragma once

// The agent-API client of one account or one pairing flow. Immutable: copies are cheap and
// may be used by any number of tasks at once. Only copies made by with_token share one HTTP
// client (and so one connection pool); every create builds its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/agent_api.hpp"
#include "api/api_error.hpp"
#include "api/backend_config.hpp"
#include "api/http_client.hpp"
#include "api/records.hpp"
#include "async/runtime.hpp"
#include "json/json.hpp"

namespace tavrel::api {

// Limits of the client's requests; tests shorten them.
struct ApiClientOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds request_timeout{60'000};
  std::chrono::milliseconds download_timeout{1'800'000};
  std::uint64_t max_download_bytes = 4'294'967'296;  // exactly this many is accepted
};

// A 2xx reply: its status, its value (null when the body was not JSON) and its text.
struct ApiReply {
  std::uint16_t status = 0;
  json::Json value;
  std::string text;
};

class ApiClient final : public AgentApi {
 public:
  static constexpr std::string_view kRegion = "eu-central-1";

  static ApiClient create(const BackendConfig& config,
                          std::optional<std::string> device_token = std::nullopt,
                          ApiClientOptions options = {});
  // A copy carrying `token`, sharing this client's HTTP client.
  ApiClient with_token(std::string token) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& anon_key() const { return anon_key_; }
  const std::optional<std::string>& device_token() const { return device_token_; }
  const std::shared_ptr<HttpClient>& http() const { return http_; }
  const ApiClientOptions& options() const { return options_; }

  // The request pipeline of every agent-API call: `base_url` + `path`, the headers "apikey"
  // and "x-region", the bearer (`bearer`, else the device token, else none), the body written
  // compactly with sorted keys. A 2xx reply comes back as it is; every other outcome is the
  // ApiError of the reply rules.
  ApiTask<ApiReply> request(std::string method, std::string path,
                            std::optional<json::Json> body = std::nullopt,
                            std::optional<std::string> bearer = std::nullopt) const;

  // The same, with the 2xx value read by `read` (Json -> Result<T>); a value that does not
  // read fails with Http "decode: {}", body null and the reply's status.
  template <class T, class F>
  ApiTask<T> request_as(std::string method, std::string path, std::optional<json::Json> body,
                        std::optional<std::string> bearer, F read) const {
    auto reply =
        co_await request(std::move(method), std::move(path), std::move(body), std::move(bearer));
    if (!reply) co_return Fail(std::move(reply).error());
    co_return decode_reply<T>(*reply, read);
  }

  template <class T, class F>
  static Result<T, ApiError> decode_reply(const ApiReply& reply, F&& read) {
    Result<T> r = read(reply.value);
    if (!r) return Fail(ApiError::http("decode: " + r.error().message(), nullptr, reply.status));
    return std::move(r).value();
  }

  // GET "/session" with the device token.
  ApiTask<SessionInfo> session() const;

  // AgentApi
  ApiTask<HeartbeatReply> heartbeat(DeviceInfo device) override;
  ApiTask<void> offline(std::string reason) override;
  ApiTask<void> report_printers(std::vector<printing::PrinterInfo> printers) override;
  ApiTask<std::optional<ClaimedJob>> claim_job() override;
  ApiTask<ClaimedJob> job_download(std::string job_id, std::string claim_token) override;
  ApiTask<JobAck> job_status(std::string job_id, std::string claim_token, std::string status,
                             json::Json detail) override;
  ApiTask<void> release_job(std::string job_id, std::string claim_token,
                            std::string reason) override;
  ApiTask<std::vector<InflightJob>> inflight_jobs() override;
  ApiTask<DownloadedFile> download_file(std::string url, std::filesystem::path dest) override;
  async::Task<void> send_log(std::string level, std::string code, std::string message,
                             std::optional<std::string> job_id) override;

 private:
  ApiClient() = default;

  std::string base_url_;
  std::string anon_key_;
  std::optional<std::string> device_token_;
  std::shared_ptr<HttpClient> http_;
  ApiClientOptions options_;
};

// The reply rules for a reply that arrived: 2xx gives the reply; any other status the error
// text of its "error" member (else "error"), Revoked for 401 when that text is "revoked" or
// the client holds a device token, else Http.
Result<ApiReply, ApiError> interpret_reply(long status, std::string body, bool holds_token);

// "{supabase_url}/functions/v1/tavrel/agent-api", nothing trimmed.
std::string agent_api_base_url(std::string_view supabase_url);

}  // namespace tavrel::api
