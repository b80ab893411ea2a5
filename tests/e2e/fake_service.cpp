/*
 * Answers the printing program's requests from a small in-memory model of computers and jobs,
 * which a test drives through direct calls. The constructor registers the fixed endpoints, and
 * queuing a job adds endpoints and files for that job alone. A claim moves a job from queued to
 * transferring; after that it takes the status words the program reports, or becomes released.
 * Handlers and test calls share the model under mu_, which cannot be locked twice by one thread,
 * so a helper either expects the lock or takes it. Realtime joins are not in the model: they are
 * read back from the recorded frames.
 */
#include "fake_service.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <thread>

namespace tavrel::test {

using json::Json;
using namespace std::chrono_literals;

namespace {

// Must stay equal to the list in JobRecord::final(), which judges the current status while this
// one judges past reports. "released" is in neither.
bool is_final_word(const std::string& s) {
  return s == "completed" || s == "failed" || s == "cancelled" || s == "uncertain";
}

Reply error_reply(int status, const std::string& code) {
  return Reply::json(Json{{"error", code}}, status);
}

Reply unauthorized() {
  return error_reply(401, "unauthorized");
}

}  // namespace

// The tag goes into a comment of the content stream, so the bytes and the digest differ while the
// page shows the same line. A line break in the tag would end that comment and spill into the
// drawing operators.
std::string make_pdf(const std::string& tag) {
  const std::string content = "% " + tag + "\n0 0 m 200 200 l S\n";
  // Objects are numbered by their place here, from 1, and refer to each other by number, so the
  // order matters. The length counts the content with its last newline: 26 bytes for the tag
  // "job-1".
  std::vector<std::string> objects = {
      "<</Type/Catalog/Pages 2 0 R>>",
      "<</Type/Pages/Kids[3 0 R]/Count 1>>",
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents 4 0 R/Resources<<>>>>",
      "<</Length " + std::to_string(content.size()) + ">>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended. The header is 9 bytes, so object 1 starts at 9; it is
    // 45 bytes long, so object 2 starts at 54.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Entry 0 is the head of the free list, so the table has one entry more than there are objects:
  // four objects give "0 5".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[24];
    // A table entry must be exactly 20 bytes, hence the space before the newline. Offset 9 becomes
    // "0000000009 00000 n " and a newline; with the terminator that is 21 of the 24 chars.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<</Size " + std::to_string(objects.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

// Repeats count: a job reported completed twice gives 2, so a test can tell one final report from
// a doubled one.
int JobRecord::final_reports() const {
  int n = 0;
  for (const auto& s : statuses) n += is_final_word(s) ? 1 : 0;
  return n;
}

FakeService::FakeService()
    : realtime_(FakeRealtime::Options{FakeRealtime::Tls::Trusted, FakeRealtime::JoinReply::Ok, true,
                                      true}),
      backend_(FakeBackend::Options{true, false}) {
  backend_.on_api("GET", "/session", [this](const Request& r) { return session(r); });
  backend_.on_api("POST", "/heartbeat", [this](const Request& r) { return heartbeat(r); });
  for (const char* path : {"/printers", "/offline", "/log"}) {
    backend_.on_api("POST", path, [this](const Request& r) { return plain_ok(r); });
  }
  backend_.on_api("POST", "/jobs/claim", [this](const Request& r) { return claim(r); });
  backend_.on_api("GET", "/jobs/inflight", [this](const Request& r) { return inflight(r); });
  backend_.on_api("POST", "/pair/session", [this](const Request& r) { return pair_session(r); });
  backend_.on_api("POST", "/pair/code", [this](const Request& r) { return pair_code(r); });
  backend_.on_api("POST", "/unpair", [this](const Request& r) { return unpair(r); });
}

FakeService::~FakeService() = default;

// Finds the computer by its bearer token; "Bearer " is the 7 characters cut off. An unpaired
// computer stays in the map but no longer matches, so its old token is answered like an unknown
// one.
std::optional<std::string> FakeService::computer_of(const Request& r) const {
  auto auth = r.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  const std::string token = auth->substr(7);
  for (const auto& [id, c] : computers_) {
    if (c.token == token && c.paired) return id;
  }
  return std::nullopt;
}

Reply FakeService::session(const Request& r) {
  std::lock_guard lock(mu_);
  auto id = computer_of(r);
  if (!id) return unauthorized();
  const Computer& c = computers_.at(*id);
  // Drops the "pc-": "pc-2" gives "2", and so the topic "computer-2", which must agree with
  // topic(2) for joins to be found.
  const std::string n = id->substr(3);
  return Reply::json(Json{
      {"computer", {{"id", c.id}, {"name", "PC " + n}}},
      {"account", {{"email", c.email}}},
      {"realtime", {{"url", realtime_.base_url()}, {"key", "rt-key"}, {"topic", "computer-" + n}}},
      {"heartbeat_seconds", 60},
      {"members", Json::array()}});
}

Reply FakeService::heartbeat(const Request& r) {
  std::lock_guard lock(mu_);
  auto id = computer_of(r);
  if (!id || computers_.at(*id).heartbeat_revoked) return unauthorized();
  std::uint64_t queued = 0;
  Json cancels = Json::array();
  for (const auto& [job_id, job] : jobs_) {
    if (job.record.computer_id != *id) continue;
    if (job.record.status == "queued") ++queued;
    // Listed in each heartbeat until the job has a final status, so a cancel is not lost with one
    // answer.
    if (job.record.cancel_requested && !job.record.final()) cancels.push_back(job_id);
  }
  return Reply::json(Json{{"queued", queued}, {"cancel_job_ids", cancels}});
}

Reply FakeService::plain_ok(const Request& r) {
  std::lock_guard lock(mu_);
  if (!computer_of(r)) return unauthorized();
  return Reply::json(Json::object());
}

// Not a plain read: each call counts as one more link handed out. With stall_first_download the
// first call, made by the claim, gives "/files/job-1-stall.pdf", and a later one through the
// download endpoint gives "/files/job-1.pdf", so a retry can finish.
Json FakeService::job_json(Job& job) {
  ++job.links;
  const bool stall = job.plan.stall_first_download && job.links == 1;
  const std::string url =
      backend_.base_url() + "/files/" + job.record.id + (stall ? "-stall" : "") + ".pdf";
  return Json{{"id", job.record.id},
              {"claim_token", job.record.claim_token.value_or("")},
              {"status", job.record.status},
              {"printer_id", "printer-" + job.plan.printer},
              {"printer_system_name", job.plan.printer},
              {"copies", job.plan.copies},
              {"page_count", 1},
              {"options", job.plan.options},
              {"file_size", job.bytes.size()},
              {"file_sha256", sha256_hex(job.bytes)},
              {"download_url", url},
              {"cancel_requested", job.record.cancel_requested},
              {"title", job.plan.title}};
}

Reply FakeService::claim(const Request& r) {
  std::lock_guard lock(mu_);
  auto id = computer_of(r);
  if (!id) return unauthorized();
  // Walks order_ rather than jobs_, whose keys sort as text and would put "job-10" before "job-2".
  for (const auto& job_id : order_) {
    Job& job = jobs_.at(job_id);
    if (job.record.computer_id != *id || job.record.status != "queued") continue;
    ++job.record.claims;
    // The claim number makes each token new, as "claim-job-1-1". Token and status are set before
    // job_json reads them, so the reply shows the job as already transferring.
    job.record.claim_token = "claim-" + job_id + "-" + std::to_string(job.record.claims);
    job.record.status = "transferring";
    return Reply::json(Json{{"job", job_json(job)}});
  }
  // Having nothing to claim is a normal answer with a null job, not an error.
  return Reply::json(Json{{"job", nullptr}});
}

Reply FakeService::inflight(const Request& r) {
  std::lock_guard lock(mu_);
  auto id = computer_of(r);
  if (!id) return unauthorized();
  Json list = Json::array();
  for (const auto& job_id : order_) {
    const JobRecord& j = jobs_.at(job_id).record;
    if (j.computer_id != *id || !j.claim_token || j.final() || j.status == "released") continue;
    list.push_back(Json{{"id", j.id},
                        {"status", j.status},
                        {"claim_token", *j.claim_token},
                        {"cancel_requested", j.cancel_requested}});
  }
  return Reply::json(Json{{"jobs", list}});
}

Reply FakeService::pair_session(const Request&) {
  std::lock_guard lock(mu_);
  const std::string id = "session-" + std::to_string(++sessions_);
  return Reply::json(Json{{"session_id", id},
                          {"session_secret", "secret-of-" + id},
                          {"expires_at", "2030-01-01T00:05:00Z"},
                          {"max_attempts", 3}});
}

// Does not take mu_ itself, because pair_computer does and a second lock would deadlock.
Reply FakeService::pair_code(const Request& r) {
  const Json body = r.json();
  if (!body.is_object() || !body.contains("device") || !body["device"].is_object()) {
    return error_reply(400, "invalid_device");
  }
  // A missing code reads as null, which differs from the good code and so gets the same answer as
  // a wrong one. The attempts left are a fixed 2 and do not count down.
  if (body.value("code", Json()) != kGoodCode) {
    return Reply::json(Json{{"error", "invalid_code"}, {"attempts_left", 2}}, 400);
  }
  return Reply::json(pair_computer());
}

json::Json FakeService::pair_computer() {
  std::lock_guard lock(mu_);
  // Computers are never erased, so the size gives a fresh number: pairing again after pc-1 was
  // unpaired makes pc-2, with a new token.
  const std::string n = std::to_string(computers_.size() + 1);
  Computer c{"pc-" + n, "device-token-" + n, "user" + n + "@example.com", true, false};
  computers_[c.id] = c;
  return Json{
      {"computer_id", c.id},
      {"computer_name", "PC " + n},
      {"device_token", c.token},
      {"email", c.email},
      {"realtime", {{"url", realtime_.base_url()}, {"key", "rt-key"}, {"topic", "computer-" + n}}}};
}

Reply FakeService::unpair(const Request& r) {
  std::lock_guard lock(mu_);
  auto id = computer_of(r);
  if (!id) return unauthorized();
  // Only the flag changes. From here on computer_of rejects the token.
  computers_.at(*id).paired = false;
  return Reply::json(Json::object());
}

Reply FakeService::job_download(const std::string& id, const Request& r) {
  std::lock_guard lock(mu_);
  if (!computer_of(r)) return unauthorized();
  Job& job = jobs_.at(id);
  if (r.json().value("claim_token", Json()) != job.record.claim_token.value_or("")) {
    return error_reply(409, "not_claimed");
  }
  return Reply::json(Json{{"job", job_json(job)}});
}

Reply FakeService::job_status(const std::string& id, const Request& r) {
  std::lock_guard lock(mu_);
  if (!computer_of(r)) return unauthorized();
  Job& job = jobs_.at(id);
  const Json body = r.json();
  // The token must be that of the latest claim, and a released job takes no more reports even with
  // the right one.
  if (body.value("claim_token", Json()) != job.record.claim_token.value_or("") ||
      job.record.status == "released") {
    return error_reply(409, "not_claimed");
  }
  const std::string status = body.value("status", Json("")).get<std::string>();
  // Runs with mu_ held and before anything is recorded, so the hook must not call a method of this
  // class that locks, such as job(); it would deadlock.
  if (before_status_) before_status_(status);
  // A held report leaves the record as it was. If "completed" is held while the job is "sending",
  // held becomes 1, final_reports() stays 0 and inflight still lists the job as "sending".
  if (held_status_ && *held_status_ == status) {
    ++job.record.held;
    return Reply::json(Json::object()).delayed(10min);
  }
  job.record.status = status;
  job.record.statuses.push_back(status);
  // A report without detail stores null, so that details and statuses keep the same length and one
  // index means one report.
  job.record.details.push_back(body.value("detail", Json()));
  return Reply::json(
      Json{{"job", {{"status", status}, {"cancel_requested", job.record.cancel_requested}}}});
}

Reply FakeService::job_release(const std::string& id, const Request& r) {
  std::lock_guard lock(mu_);
  if (!computer_of(r)) return unauthorized();
  Job& job = jobs_.at(id);
  const Json body = r.json();
  if (body.value("claim_token", Json()) != job.record.claim_token.value_or("")) {
    return error_reply(409, "not_claimed");
  }
  job.record.releases.push_back(body.value("reason", Json("")).get<std::string>());
  // The token is kept, so inflight and job_status have to test for "released" themselves.
  job.record.status = "released";
  return Reply::json(Json::object());
}

std::string FakeService::add_job(const std::string& computer_id, JobSpec plan) {
  std::string id;
  std::string bytes;
  {
    // Reserves the id under its own short lock, so two callers cannot get the same number.
    std::lock_guard lock(mu_);
    id = "job-" + std::to_string(++next_job_);
  }
  bytes = make_pdf(id);
  backend_.serve_file("/files/" + id + ".pdf", FileSpec::of(bytes));
  // The same bytes under a second name, stopping halfway; job_json chooses between the two.
  backend_.serve_file("/files/" + id + "-stall.pdf",
                      FileSpec::of(bytes).stalled_after(bytes.size() / 2));
  backend_.on_api("POST", "/jobs/" + id + "/download",
                  [this, id](const Request& r) { return job_download(id, r); });
  backend_.on_api("POST", "/jobs/" + id + "/status",
                  [this, id](const Request& r) { return job_status(id, r); });
  backend_.on_api("POST", "/jobs/" + id + "/release",
                  [this, id](const Request& r) { return job_release(id, r); });
  // The job enters the model last: a claim can see it only once its files and endpoints are there.
  // Both containers change under one lock, since claim and inflight look up each id of order_ with
  // at().
  std::lock_guard lock(mu_);
  Job job;
  job.record.id = id;
  job.record.computer_id = computer_id;
  job.plan = std::move(plan);
  job.bytes = std::move(bytes);
  jobs_[id] = std::move(job);
  order_.push_back(id);
  return id;
}

std::optional<JobRecord> FakeService::job(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.record;
}

// `done` gets a copy and runs without the lock, so it may call the service. It is tried before the
// deadline is checked, so even a zero timeout tests once; an unknown id just waits until the
// timeout.
bool FakeService::wait_job(const std::string& id, const std::function<bool(const JobRecord&)>& done,
                           std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto j = job(id);
    if (j && done(*j)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);  // polled: the service keeps no waiters
  }
}

// Sets the flag and sends nothing. The program learns of it from a heartbeat, a status reply,
// inflight or a job link, or at once if the test also calls broadcast_cancel. An unknown id
// throws.
void FakeService::request_cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  jobs_.at(id).record.cancel_requested = true;
}

// Passing none lifts the trap for later reports; those already held are not answered by it.
void FakeService::hold_status(std::optional<std::string> status) {
  std::lock_guard lock(mu_);
  held_status_ = std::move(status);
}

void FakeService::before_status(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  before_status_ = std::move(hook);
}

void FakeService::revoke_by_heartbeat(const std::string& computer_id) {
  std::lock_guard lock(mu_);
  computers_.at(computer_id).heartbeat_revoked = true;
}

bool FakeService::paired(const std::string& computer_id) const {
  std::lock_guard lock(mu_);
  auto it = computers_.find(computer_id);
  return it != computers_.end() && it->second.paired;
}

namespace {

// The connection of each join of `topic`, in order.
std::vector<int> join_connections(const FakeRealtime& rt, const std::string& topic) {
  // Gives one entry per join, not per live connection, so connections that have since closed stay
  // in the list.
  std::vector<int> out;
  for (const auto& f : rt.frames()) {
    if (f.kind != FakeRealtime::Frame::Kind::Text) continue;
    const Json frame = json::parse_or_null(f.data);
    if (frame.is_object() && frame.value("event", Json()) == "phx_join" &&
        frame.value("topic", Json()) == "realtime:" + topic) {
      out.push_back(f.connection);
    }
  }
  return out;
}

}  // namespace

std::size_t FakeService::joins(int computer) const {
  return join_connections(realtime_, topic(computer)).size();
}

// The count runs from the start of the service, not from the call: after one start and one restart
// of the program, wait for 2.
bool FakeService::wait_joins(int computer, std::size_t count,
                             std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (joins(computer) < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);  // polled: the service keeps no waiters
  }
  return true;
}

bool FakeService::broadcast_jobs(int computer) {
  auto conns = join_connections(realtime_, topic(computer));
  // Nobody has joined yet, so there is no connection to send to; tests should wait for the join
  // first.
  if (conns.empty()) return false;
  return realtime_.send_text_to(conns.back(),
                                FakeRealtime::broadcast("realtime:" + topic(computer), "jobs"));
}

// Only sends the message. Call request_cancel first, so that the model already agrees when the
// program asks about the job.
bool FakeService::broadcast_cancel(int computer, const std::string& job_id) {
  auto conns = join_connections(realtime_, topic(computer));
  if (conns.empty()) return false;
  return realtime_.send_text_to(conns.back(),
                                FakeRealtime::broadcast("realtime:" + topic(computer), "cancel",
                                                        json::write(Json{{"job_id", job_id}})));
}

}  // namespace tavrel::test
