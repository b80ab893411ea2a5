// The claimed-job record as the claim and download replies carry it: any body the backend
// sends must give a job or a readable error, never a crash.

#include "api/records.hpp"
#include "api/replies.hpp"
#include "fuzz_check.hpp"
#include "json/json.hpp"

using tavrel::test::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tavrel::json::Json body = tavrel::json::parse_or_null(tavrel::test::fuzz_text(data, size));

  auto job = tavrel::api::read_claimed_job(body);
  if (!job) fuzz_require(!job.error().chain().empty(), "a refused job says why");

  auto claimed = tavrel::api::read_claim_reply(body);
  if (!claimed) fuzz_require(!claimed.error().chain().empty(), "a refused claim says why");

  auto downloaded = tavrel::api::read_job_reply(body);
  if (downloaded) {
    // Both replies carry the same record under "job"; they must agree on it.
    fuzz_require(claimed && claimed->has_value() && **claimed == *downloaded,
                 "the claim and download replies read one job alike");
  }
  return 0;
}
