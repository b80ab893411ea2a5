#pragma once

// The records the agent API sends and receives. Each reader follows the lenient record rules
// of json/record.hpp; the member order of each struct is the order of its array form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace tavrel::api {

// This computer as the backend sees it: the heartbeat body and the "device" of every pairing.
struct DeviceInfo {
  std::string platform;
  std::optional<std::string> hostname;
  std::optional<std::string> os_version;
  std::string agent_version;
  std::string install_id;
  std::optional<std::string> suggested_name;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// Always the six members; a hostname, system version or suggested name that is unknown is null.
json::Json device_info_to_value(const DeviceInfo& device);

// Where one account's realtime channel is.
struct RealtimeConfig {
  std::string url;
  std::string key;
  std::string topic;
  friend bool operator==(const RealtimeConfig&, const RealtimeConfig&) = default;
};

Result<RealtimeConfig> realtime_config_from_value(const json::Json& value);
// The member taken from a reply object held aside while another member picks the variant.
Result<RealtimeConfig> realtime_config_from_map(const json::Json& value);

// The whole body of a successful heartbeat.
struct HeartbeatReply {
  std::uint64_t queued = 0;  // not 0: jobs wait
  std::vector<std::string> cancel_job_ids;
  friend bool operator==(const HeartbeatReply&, const HeartbeatReply&) = default;
};
Result<HeartbeatReply> read_heartbeat_reply(const json::Json& value);

// One job the backend still counts as in flight on this computer.
struct InflightJob {
  std::string id;
  std::string status;
  std::optional<std::string> claim_token;
  std::optional<std::string> os_job_id;
  bool cancel_requested = false;
  friend bool operator==(const InflightJob&, const InflightJob&) = default;
};
Result<InflightJob> read_inflight_job(const json::Json& value);

struct JobOptions {
  std::optional<std::string> color;   // "color", "mono"
  std::optional<std::string> duplex;  // "one_sided", "two_sided_long", "two_sided_short"
  std::optional<json::Json> paper;    // kept exactly as sent
  std::optional<std::string> orientation;
  friend bool operator==(const JobOptions&, const JobOptions&) = default;
};
Result<JobOptions> read_job_options(const json::Json& value);

// A job as the backend hands it out.
struct ClaimedJob {
  std::string id;
  std::string claim_token;
  std::string status;
  std::optional<std::string> printer_id;
  std::optional<std::string> printer_system_name;
  std::uint32_t copies = 0;
  std::uint32_t page_count = 0;
  JobOptions options;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> file_sha256;
  std::optional<std::string> download_url;
  bool cancel_requested = false;
  std::optional<std::string> title;
  friend bool operator==(const ClaimedJob&, const ClaimedJob&) = default;
};
Result<ClaimedJob> read_claimed_job(const json::Json& value);

// The backend's acknowledgement of a status report.
struct JobAck {
  std::string status;
  bool cancel_requested = false;
  friend bool operator==(const JobAck&, const JobAck&) = default;
};
Result<JobAck> read_job_ack(const json::Json& value);

// A published version of the agent.
struct Release {
  std::string platform;
  std::string version;
  std::string download_url;
  std::optional<std::string> notes;
  bool min_supported = false;
  friend bool operator==(const Release&, const Release&) = default;
};
Result<Release> read_release(const json::Json& value);

// The reply of GET "/session".
struct SessionInfo {
  json::Json computer;  // null accepted
  json::Json account;   // null accepted
  RealtimeConfig realtime;
  std::uint64_t heartbeat_seconds = 0;
  std::optional<Release> latest_release;
  std::vector<json::Json> members;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};
Result<SessionInfo> read_session_info(const json::Json& value);
// Parses a "/session" reply text: a key given twice in the session or its release is an error
// ("duplicate field `members`"); elsewhere the later value wins.
Result<json::Json> parse_session_text(std::string_view text);

}  // namespace tavrel::api

namespace tavrel::json {

template <>
struct Reader<api::RealtimeConfig> {
  static Result<api::RealtimeConfig> read(const Json& v) {
    return api::realtime_config_from_value(v);
  }
};
template <>
struct Reader<api::InflightJob> {
  static Result<api::InflightJob> read(const Json& v) { return api::read_inflight_job(v); }
};
template <>
struct Reader<api::JobOptions> {
  static Result<api::JobOptions> read(const Json& v) { return api::read_job_options(v); }
};
template <>
struct Reader<api::ClaimedJob> {
  static Result<api::ClaimedJob> read(const Json& v) { return api::read_claimed_job(v); }
};
template <>
struct Reader<api::JobAck> {
  static Result<api::JobAck> read(const Json& v) { return api::read_job_ack(v); }
};
template <>
struct Reader<api::Release> {
  static Result<api::Release> read(const Json& v) { return api::read_release(v); }
};

}  // namespace tavrel::json
