/*
 * Turns the agent API's JSON into typed records, and the device record into JSON. Each reader
 * gives `json::read_record` a callback that binds member names to fields as required, optional or
 * defaulted. The callbacks go through the members in struct order, which is also the order of the
 * array form, so a new member needs the same place in both. Session text has its own parse step,
 * which judges a repeated key by where it stands.
 */
#include "api/records.hpp"

#include <array>

namespace tavrel::api {

using json::Json;
using json::RecordReader;

namespace {

// An absent text becomes an explicit null, so the member stays in the object. A text that is
// present but empty stays an empty string.
Json optional_text(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

}  // namespace

Json device_info_to_value(const DeviceInfo& d) {
  Json v = Json::object();
  v["platform"] = d.platform;
  v["hostname"] = optional_text(d.hostname);
  v["os_version"] = optional_text(d.os_version);
  v["agent_version"] = d.agent_version;
  v["install_id"] = d.install_id;
  v["suggested_name"] = optional_text(d.suggested_name);
  return v;
}

Result<RealtimeConfig> realtime_config_from_value(const Json& value) {
  return json::read_record<RealtimeConfig>(value, "RealtimeConfig",
                                           [](RecordReader& r, RealtimeConfig& c) {
                                             r.required("url", c.url);
                                             r.required("key", c.key);
                                             r.required("topic", c.topic);
                                           });
}

// Shares the other reader's rules, so a config held aside is read no differently from one read in
// place.
Result<RealtimeConfig> realtime_config_from_map(const Json& value) {
  return realtime_config_from_value(value);
}

Result<HeartbeatReply> read_heartbeat_reply(const Json& value) {
  return json::read_record<HeartbeatReply>(value, "HeartbeatReply",
                                           [](RecordReader& r, HeartbeatReply& h) {
                                             r.required("queued", h.queued);
                                             // A reply without this list still reads, with no jobs
                                             // to cancel.
                                             r.defaulted("cancel_job_ids", h.cancel_job_ids);
                                           });
}

Result<InflightJob> read_inflight_job(const Json& value) {
  return json::read_record<InflightJob>(value, "InflightJob", [](RecordReader& r, InflightJob& j) {
    r.required("id", j.id);
    r.required("status", j.status);
    r.optional("claim_token", j.claim_token);
    r.optional("os_job_id", j.os_job_id);
    r.defaulted("cancel_requested", j.cancel_requested);
  });
}

Result<JobOptions> read_job_options(const Json& value) {
  // Every member may be left off the end of the array form, so all are "defaulted" onto an
  // optional: missing and null both give none.
  return json::read_record<JobOptions>(value, "JobOptions", [](RecordReader& r, JobOptions& o) {
    r.defaulted("color", o.color);
    r.defaulted("duplex", o.duplex);
    r.defaulted("paper", o.paper);
    r.defaulted("orientation", o.orientation);
  });
}

Result<ClaimedJob> read_claimed_job(const Json& value) {
  return json::read_record<ClaimedJob>(value, "ClaimedJob", [](RecordReader& r, ClaimedJob& j) {
    r.required("id", j.id);
    r.required("claim_token", j.claim_token);
    r.required("status", j.status);
    r.optional("printer_id", j.printer_id);
    r.optional("printer_system_name", j.printer_system_name);
    r.required("copies", j.copies);
    r.required("page_count", j.page_count);
    // The object itself must be there, though each of its members may be missing: `"options": {}`
    // reads as four empty optionals.
    r.required("options", j.options);
    r.optional("file_size", j.file_size);
    r.optional("file_sha256", j.file_sha256);
    r.optional("download_url", j.download_url);
    r.defaulted("cancel_requested", j.cancel_requested);
    // May be left off the end of the array form.
    r.defaulted("title", j.title);
  });
}

Result<JobAck> read_job_ack(const Json& value) {
  return json::read_record<JobAck>(value, "JobAck", [](RecordReader& r, JobAck& a) {
    r.required("status", a.status);
    r.defaulted("cancel_requested", a.cancel_requested);
  });
}

Result<Release> read_release(const Json& value) {
  return json::read_record<Release>(value, "Release", [](RecordReader& r, Release& rel) {
    r.required("platform", rel.platform);
    r.required("version", rel.version);
    r.required("download_url", rel.download_url);
    r.optional("notes", rel.notes);
    r.defaulted("min_supported", rel.min_supported);
  });
}

Result<SessionInfo> read_session_info(const Json& value) {
  return json::read_record<SessionInfo>(value, "SessionInfo", [](RecordReader& r, SessionInfo& s) {
    r.required("computer", s.computer);
    r.required("account", s.account);
    r.required("realtime", s.realtime);
    r.required("heartbeat_seconds", s.heartbeat_seconds);
    r.optional("latest_release", s.latest_release);
    r.defaulted("members", s.members);
  });
}

// Only a repeated key comes back as a failure. Text that does not parse for another reason gives a
// successful null, so success here does not prove that the text was JSON.
Result<Json> parse_session_text(std::string_view text) {
  // Picks the objects in which a repeated key is an error, by the keys that lead to them. The
  // session itself has the empty path and its release has `latest_release`. A key given twice
  // inside `realtime` has the path `realtime`, so the later value wins.
  auto records = [](std::span<const std::string> path) {
    return path.empty() || (path.size() == 1 && path[0] == "latest_release");
  };
  auto parsed = json::parse(text, records);
  if (parsed) return std::move(parsed).value();
  // The start of the message is all that tells a repeated key from other parse errors, so it must
  // match the parser's wording; otherwise the duplicate would be read as null.
  if (parsed.error().message().starts_with("duplicate field")) return Fail(parsed.error());
  return Json(nullptr);  // not JSON: read as null
}

}  // namespace tavrel::api
