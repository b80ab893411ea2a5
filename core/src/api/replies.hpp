#pragma once

// The one-member wrappers the job calls' replies carry their records in, the request bodies
// built from records, and the job paths.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "common/result.hpp"
#include "json/json.hpp"
#include "printing/printer.hpp"

namespace tavrel::api {

// "/jobs/claim": {"job": ClaimedJob | null | missing} or [job]; none when no job waits.
Result<std::optional<ClaimedJob>> read_claim_reply(const json::Json& value);
// "/jobs/{}/download": {"job": ClaimedJob}, required.
Result<ClaimedJob> read_job_reply(const json::Json& value);
// "/jobs/{}/status": {"job": JobAck}, required.
Result<JobAck> read_status_reply(const json::Json& value);
// "/jobs/inflight": {"jobs": [InflightJob...]}, required.
Result<std::vector<InflightJob>> read_inflight_reply(const json::Json& value);

// {"printers": [printer object, ...]} in the list's order.
json::Json printers_report_body(const std::vector<printing::PrinterInfo>& printers);

// "/jobs/{id}{suffix}" with the id as one path segment: every byte but ASCII letters, digits,
// "-", ".", "_" and "~" percent-escaped.
std::string job_path(std::string_view job_id, std::string_view suffix);

}  // namespace tavrel::api
