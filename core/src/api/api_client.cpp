/*
 * Turns the agent API's operations into HTTP exchanges and their replies into records or errors.
 * The JSON operations build a body and go through `request`, which adds the headers and time
 * limits, sends, and leaves the verdict on the status to `interpret_reply`; a reader function then
 * decodes the value where the caller needs one. File downloads take a separate path with limits of
 * their own. Copies of a client differ at most in their token and share one HTTP client.
 */
#include "api/api_client.hpp"

#include <algorithm>

#include "api/device_token.hpp"
#include "api/download.hpp"
#include "api/platform.hpp"
#include "api/replies.hpp"

namespace tavrel::api {

namespace asio = boost::asio;
using json::Json;

// Joined as it stands, so the configured URL must not end in a slash, while the paths given to
// `request` must begin with one.
std::string agent_api_base_url(std::string_view supabase_url) {
  return std::string(supabase_url) + "/functions/v1" + "/tavrel/agent-api";
}

// The status alone decides success: a 2xx is a success even when its body is not JSON, and the raw
// text is kept beside the parsed value for callers that parse it themselves.
Result<ApiReply, ApiError> interpret_reply(long status, std::string body, bool holds_token) {
  Json value = json::parse_or_null(body);
  // Clamped before narrowing, because a plain cast would wrap: 70000 becomes 65535 here, not 4464.
  auto code = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
  if (status >= 200 && status <= 299) return ApiReply{code, std::move(value), std::move(body)};

  // Stands in when the body is not an object or its "error" is not a string.
  std::string text = "error";
  if (value.is_object()) {
    auto it = value.find("error");
    if (it != value.end() && it->is_string()) text = it->get<std::string>();
  }
  // A client with a device token takes any 401 as revoked; one without needs the body to say so. A
  // 401 with {"error":"expired"} is thus revoked for the first and an ordinary HTTP error for the
  // second.
  if (status == 401 && (text == "revoked" || holds_token)) return Fail(ApiError::revoked());
  return Fail(ApiError::http(std::move(text), std::move(value), code));
}

ApiClient ApiClient::create(const BackendConfig& config, std::optional<std::string> device_token,
                            ApiClientOptions options) {
  ApiClient c;
  c.base_url_ = agent_api_base_url(config.supabase_url);
  c.anon_key_ = config.anon_key;
  c.device_token_ = std::move(device_token);
  c.http_ = HttpClient::create({.user_agent = user_agent()});
  c.options_ = options;
  return c;
}

// Works on a copy, so the client it is called on keeps its own token.
ApiClient ApiClient::with_token(std::string token) const {
  ApiClient c = *this;
  c.device_token_ = std::move(token);
  return c;
}

ApiTask<ApiReply> ApiClient::request(std::string method, std::string path, std::optional<Json> body,
                                     std::optional<std::string> bearer) const {
  // The coroutine holds its own reference, so the HTTP client lives until the exchange ends, even
  // if this ApiClient goes first.
  std::shared_ptr<HttpClient> http = http_;
  HttpRequest req;
  req.method = std::move(method);
  req.url = base_url_ + path;
  req.headers.emplace_back("apikey", anon_key_);
  req.headers.emplace_back("x-region", std::string(kRegion));
  // A bearer given for this one call wins over the stored device token.
  const std::optional<std::string>& token = bearer ? bearer : device_token_;
  // Checked before the token goes into a header. A bad one ends the call as a network error with
  // nothing sent.
  if (token && !is_header_safe_token(*token)) {
    co_return Fail(ApiError::network(std::string(kBadTokenText)));
  }
  if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) {
    req.body = json::write(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.connect_timeout = options_.connect_timeout;
  req.total_timeout = options_.request_timeout;
  // A redirect would carry "apikey" and the bearer to wherever it points.
  req.follow_redirects = false;
  req.tolerate_broken_body = true;
  // Looks at the stored token only, not at `bearer`. It is read before the co_await so that no
  // member is touched after resuming.
  bool holds_token = device_token_.has_value();

  auto reply = co_await http->send(std::move(req));
  // With no HTTP reply there is no status to judge, so a failed connection or a timeout can never
  // pass for a revoked token.
  if (!reply) co_return Fail(ApiError::network(reply.error().message()));
  co_return interpret_reply(reply->status, std::move(reply->body), holds_token);
}

ApiTask<SessionInfo> ApiClient::session() const {
  auto reply = co_await request("GET", "/session");
  if (!reply) co_return Fail(std::move(reply).error());
  // Parses the raw text again with the session's own parser instead of taking the value from
  // `interpret_reply`, so that a malformed body is reported with its reason. That error carries
  // the reply's real status, which is a 2xx.
  auto value = parse_session_text(reply->text);
  if (!value)
    co_return Fail(ApiError::http("decode: " + value.error().message(), nullptr, reply->status));
  co_return decode_reply<SessionInfo>(ApiReply{reply->status, std::move(value).value(), {}},
                                      read_session_info);
}

ApiTask<HeartbeatReply> ApiClient::heartbeat(DeviceInfo device) {
  co_return co_await request_as<HeartbeatReply>("POST", "/heartbeat", device_info_to_value(device),
                                                std::nullopt, read_heartbeat_reply);
}

ApiTask<void> ApiClient::offline(std::string reason) {
  // The body is built before the co_await: the g++ 12 coroutine rule (ARCHITECTURE.md).
  Json body = Json::object();
  body["reason"] = std::move(reason);
  // Only success or failure matters here; the body of a successful reply is ignored.
  auto reply = co_await request("POST", "/offline", std::move(body));
  if (!reply) co_return Fail(std::move(reply).error());
  co_return Result<void, ApiError>();
}

ApiTask<void> ApiClient::report_printers(std::vector<printing::PrinterInfo> printers) {
  auto reply = co_await request("POST", "/printers", printers_report_body(printers));
  if (!reply) co_return Fail(std::move(reply).error());
  co_return Result<void, ApiError>();
}

ApiTask<std::optional<ClaimedJob>> ApiClient::claim_job() {
  // An empty object, not nullopt: with nullopt `request` would send neither a body nor a
  // Content-Type.
  co_return co_await request_as<std::optional<ClaimedJob>>("POST", "/jobs/claim", Json::object(),
                                                           std::nullopt, read_claim_reply);
}

ApiTask<ClaimedJob> ApiClient::job_download(std::string job_id, std::string claim_token) {
  Json body = Json::object();
  // The claim token identifies the claim and travels in the body; the device token goes
  // separately, in the Authorization header.
  body["claim_token"] = std::move(claim_token);
  co_return co_await request_as<ClaimedJob>("POST", job_path(job_id, "/download"), std::move(body),
                                            std::nullopt, read_job_reply);
}

ApiTask<JobAck> ApiClient::job_status(std::string job_id, std::string claim_token,
                                      std::string status, Json detail) {
  Json body = Json::object();
  body["status"] = std::move(status);
  body["claim_token"] = std::move(claim_token);
  body["detail"] = std::move(detail);
  co_return co_await request_as<JobAck>("POST", job_path(job_id, "/status"), std::move(body),
                                        std::nullopt, read_status_reply);
}

ApiTask<void> ApiClient::release_job(std::string job_id, std::string claim_token,
                                     std::string reason) {
  Json body = Json::object();
  body["claim_token"] = std::move(claim_token);
  body["reason"] = std::move(reason);
  auto reply = co_await request("POST", job_path(job_id, "/release"), std::move(body));
  if (!reply) co_return Fail(std::move(reply).error());
  co_return Result<void, ApiError>();
}

ApiTask<std::vector<InflightJob>> ApiClient::inflight_jobs() {
  co_return co_await request_as<std::vector<InflightJob>>("GET", "/jobs/inflight", std::nullopt,
                                                          std::nullopt, read_inflight_reply);
}

// Bypasses `request`, so the API key, region and bearer are not handed to the host that the link
// names. The total time limit is the download's own, not that of the short JSON calls, and the
// size is capped.
ApiTask<DownloadedFile> ApiClient::download_file(std::string url, std::filesystem::path dest) {
  std::shared_ptr<HttpClient> http = http_;
  DownloadLimits limits{.connect_timeout = options_.connect_timeout,
                        .total_timeout = options_.download_timeout,
                        .max_bytes = options_.max_download_bytes};
  co_return co_await download_to_file(*http, std::move(url), std::move(dest), limits);
}

async::Task<void> ApiClient::send_log(std::string level, std::string code, std::string message,
                                      std::optional<std::string> job_id) {
  Json body = Json::object();
  body["code"] = std::move(code);
  // A line without a job sends an explicit null; the key is always present.
  body["job_id"] = job_id ? Json(std::move(*job_id)) : Json(nullptr);
  body["level"] = std::move(level);
  body["message"] = std::move(message);
  // Whatever happens is dropped: the log line is best effort.
  (void)co_await request("POST", "/log", std::move(body));
}

}  // namespace tavrel::api
