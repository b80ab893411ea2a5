/*
 * Unwraps the job calls' replies, and builds the printer report body and the job paths. Each
 * reader reads a one-member wrapper record, then passes on its failure or moves the inner record
 * out.
 */
#include "api/replies.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace tavrel::api {

using json::Json;
using json::RecordReader;

namespace {

// The field is called `job` for every reply; the JSON member name is chosen by each reader, as
// with `jobs` for the in-flight list.
template <class T>
struct Wrapper {
  T job{};
};

}  // namespace

// Success with an empty optional means no job waits; a failure means the reply could not be read.
Result<std::optional<ClaimedJob>> read_claim_reply(const Json& value) {
  auto r = json::read_record<Wrapper<std::optional<ClaimedJob>>>(
      value, "R",
      [](RecordReader& in, Wrapper<std::optional<ClaimedJob>>& w) { in.optional("job", w.job); });
  if (!r) return Fail(std::move(r).error());
  return std::move(r->job);
}

Result<ClaimedJob> read_job_reply(const Json& value) {
  auto r = json::read_record<Wrapper<ClaimedJob>>(
      value, "R", [](RecordReader& in, Wrapper<ClaimedJob>& w) { in.required("job", w.job); });
  if (!r) return Fail(std::move(r).error());
  return std::move(r->job);
}

Result<JobAck> read_status_reply(const Json& value) {
  auto r = json::read_record<Wrapper<JobAck>>(
      value, "R", [](RecordReader& in, Wrapper<JobAck>& w) { in.required("job", w.job); });
  if (!r) return Fail(std::move(r).error());
  return std::move(r->job);
}

Result<std::vector<InflightJob>> read_inflight_reply(const Json& value) {
  auto r = json::read_record<Wrapper<std::vector<InflightJob>>>(
      value, "R",
      [](RecordReader& in, Wrapper<std::vector<InflightJob>>& w) { in.required("jobs", w.job); });
  if (!r) return Fail(std::move(r).error());
  return std::move(r->job);
}

Json printers_report_body(const std::vector<printing::PrinterInfo>& printers) {
  // Starts as an array so that no printers gives `[]`.
  Json list = Json::array();
  for (const auto& p : printers) list.push_back(printing::printer_to_json(p));
  return Json{{"printers", std::move(list)}};
}

// The suffix is appended unescaped and brings its own slash: id `a/b` with `/status` gives
// `/jobs/a%2Fb/status`.
std::string job_path(std::string_view job_id, std::string_view suffix) {
  std::string path = "/jobs/";
  path += boost::urls::encode(job_id, boost::urls::unreserved_chars);
  path += suffix;
  return path;
}

}  // namespace tavrel::api
