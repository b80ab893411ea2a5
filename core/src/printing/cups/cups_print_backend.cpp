/*
 * Talks IPP to a CUPS server through libcups to list queues, submit a file, follow a job and
 * cancel it. Each public call opens a fresh connection, sends a request and judges the outcome
 * from libcups's last error, which has to be read before another libcups call replaces it. The job
 * calls first confirm that the printer exists and then reuse that connection. What one call leaves
 * for the next is the mutex-guarded map of last seen job states, which decides how a job the
 * server no longer knows is reported.
 */
#include "printing/cups/cups_print_backend.hpp"

#include <cups/cups.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "printing/cups/cups_rules.hpp"
#include "printing/printer_rules.hpp"

namespace tavrel::printing::cups {

namespace {

// The libcups calls that send a request also free it, so callers pass req.release(); this deleter
// is left with the responses and with requests that were never sent.
struct IppDeleter {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;
struct HttpCloser {
  void operator()(http_t* h) const { httpClose(h); }
};

// How long the server may take: to take the connection, and to answer once a request has
// gone out. Like CUPS's own ipp backend and ipptool, a request still being uploaded keeps
// waiting, here for as long as the server keeps taking its bytes.
constexpr int kConnectLimitMs = 5000;
constexpr int kAnswerLimitSeconds = 6;

// Progress record of one connection, written by keep_waiting and read by request_error. The -1
// makes the first check count any non-empty queue as progress.
struct AnswerWait {
  int queued = -1;  // bytes not yet taken by the server at the last check
  bool expired = false;
};

// libcups asks this each time the connection has been idle for the answer limit.
int keep_waiting(http_t* http, void* data) {
  auto* wait = static_cast<AnswerWait*>(data);
  int queued = 0;
  const int fd = httpGetFd(http);
  // Waiting goes on only while unsent bytes remain and their number has fallen since the last
  // check: 9000 then 4000 continues, 4000 then 4000 expires. An empty queue means the whole
  // request is out and the server owes an answer, so that expires too.
  if (fd >= 0 && ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
      (wait->queued < 0 || queued < wait->queued)) {
    wait->queued = queued;
    return 1;
  }
  wait->expired = true;
  return 0;
}

// One connection to the server with its time limits; the wait record outlives the handle.
struct Http {
  // On the heap because libcups keeps the raw pointer while Http itself is moved into a Result. It
  // is declared before handle so that it is destroyed after it.
  std::unique_ptr<AnswerWait> wait = std::make_unique<AnswerWait>();
  std::unique_ptr<http_t, HttpCloser> handle;
  http_t* get() const { return handle.get(); }
};

// The agent is not interactive: a server asking for a password gets none, instead of libcups
// prompting on a terminal.
const char* no_password(const char*, http_t*, const char*, const char*, void*) {
  return nullptr;
}

Error last_cups_error() {
  return Error(cupsLastErrorString());
}

// Why the last request on `http` failed: libcups reports a connection that timed out or
// broke as "Success" or with no text, so the cause is named here.
Error request_error(const Http& http) {
  if (http.wait->expired) {
    return Error("the print server did not answer within " + std::to_string(kAnswerLimitSeconds) +
                 " s");
  }
  // Only an empty or "Success" text is replaced by the socket's error; any other libcups text is
  // kept, since it says more about the request.
  const int http_error = httpError(http.get());
  const char* text = cupsLastErrorString();
  if (http_error != 0 && (text == nullptr || std::strcmp(text, "Success") == 0 || *text == 0)) {
    return Error(std::string("the connection to the print server failed: ") +
                 std::generic_category().message(http_error));
  }
  return Error(text ? text : "unknown error");
}
// Judges the latest libcups request of this thread. The IPP success codes run up to this value, so
// a job accepted with some attributes ignored or substituted counts as a success too.
bool succeeded() {
  return cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
}

// ippGetString gives null for a missing or non-text value, and a std::string must not be built
// from null, so that case becomes an empty string.
std::string string_of(ipp_attribute_t* a, int i = 0) {
  const char* s = ippGetString(a, i, nullptr);
  return s ? s : "";
}

// Keeps one entry per value, even an empty one, so that lists matched by index stay aligned.
std::vector<std::string> strings_of(ipp_attribute_t* a) {
  const int count = ippGetCount(a);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) out.push_back(string_of(a, i));
  return out;
}

// An attribute has to be listed here and also matched by name in read_queue to reach the caller.
constexpr const char* kPrinterAttributes[] = {
    "printer-name",    "printer-make-and-model", "printer-state",    "printer-state-reasons",
    "color-supported", "sides-supported",        "copies-supported", "media-supported",
    "marker-names",    "marker-types",           "marker-colors",    "marker-levels",
};

// job_status looks up each of these by name and type; one the server leaves out keeps the default
// in JobView.
constexpr const char* kJobAttributes[] = {
    "job-state",       "job-state-reasons",         "job-impressions-completed",
    "job-impressions", "job-printer-state-message",
};

// Reads one printer's attributes and leaves attr on the first one past its group, or null at the
// end, so list_printers can continue from there. Two printers in a row do not merge, because
// libcups puts a separator outside the printer group between them.
cups::QueueAttributes read_queue(ipp_t* response, ipp_attribute_t*& attr) {
  cups::QueueAttributes q;
  std::vector<std::string> marker_names, marker_types, marker_colors;
  std::vector<int> marker_levels;
  bool has_markers = false;
  for (; attr != nullptr && ippGetGroupTag(attr) == IPP_TAG_PRINTER;
       attr = ippNextAttribute(response)) {
    std::string_view name = ippGetName(attr) ? ippGetName(attr) : "";
    if (name == "printer-name") {
      q.name = string_of(attr);
    } else if (name == "printer-make-and-model") {
      q.make_and_model = string_of(attr);
    } else if (name == "printer-state") {
      q.state = ippGetInteger(attr, 0);
    } else if (name == "printer-state-reasons") {
      q.reasons = strings_of(attr);
    } else if (name == "color-supported") {
      q.color_supported = ippGetBoolean(attr, 0) != 0;
    } else if (name == "sides-supported") {
      q.sides_supported = strings_of(attr);
    } else if (name == "copies-supported") {
      int upper = 0;
      // A range such as 1-9999 counts by its upper bound, which ippGetRange stores through the
      // pointer; a lone integer is taken as the bound itself.
      if (ippGetValueTag(attr) == IPP_TAG_RANGE) {
        ippGetRange(attr, 0, &upper);
      } else {
        upper = ippGetInteger(attr, 0);
      }
      q.copies_upper = upper;
    } else if (name == "media-supported") {
      q.media_supported = strings_of(attr);
    } else if (name == "marker-names") {
      marker_names = strings_of(attr);
      // The names alone decide whether the queue has a marker list. Without them q.markers stays
      // absent, which is different from an empty list.
      has_markers = true;
    } else if (name == "marker-types") {
      marker_types = strings_of(attr);
    } else if (name == "marker-colors") {
      marker_colors = strings_of(attr);
    } else if (name == "marker-levels") {
      for (int i = 0; i < ippGetCount(attr); ++i) marker_levels.push_back(ippGetInteger(attr, i));
    }
  }
  if (has_markers) {
    q.markers.emplace();
    // The four lists are matched by index, with the names in the lead. With two names but one
    // level, the second marker gets level -1, which printer_from_queue drops.
    for (std::size_t i = 0; i < marker_names.size(); ++i) {
      q.markers->push_back({marker_names[i], i < marker_types.size() ? marker_types[i] : "",
                            i < marker_colors.size() ? marker_colors[i] : "",
                            i < marker_levels.size() ? marker_levels[i] : -1});
    }
  }
  return q;
}

}  // namespace

// Holds the chosen server and the memory of jobs. host and port are written only while the backend
// is constructed, so connect reads them without the lock; the mutex is there for last_seen.
struct CupsPrintBackend::State {
  std::optional<std::string> host;
  int port = 0;
  std::mutex mutex;
  std::unordered_map<std::string, cups::LastSeen> last_seen;  // by job id text as given

  Result<Http> connect() const {
    // libcups keeps the password callback per thread, so it is set for each connection, on
    // whichever thread makes the call.
    cupsSetPasswordCB2(no_password, nullptr);
    std::string h = host ? *host : cupsServer();
    int p = host ? port : ippPort();
    Http http;
    const auto started = std::chrono::steady_clock::now();
    // Cleared so that a value left by some earlier call is not taken for the cause of this
    // failure.
    errno = 0;
    http.handle.reset(httpConnect2(h.c_str(), p, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                   kConnectLimitMs, nullptr));
    if (!http.handle) {
      // libcups closes the socket before it returns, so errno (then EBADF) may no longer say
      // what went wrong, and its own error text may be a stale one.
      const int err = errno;
      // The 100 ms allowance covers a wait that ends a little early: a failure after 4950 ms is
      // reported as a timeout, one after 20 ms is not.
      const bool timed_out = std::chrono::steady_clock::now() - started >=
                             std::chrono::milliseconds(kConnectLimitMs - 100);
      std::string why =
          timed_out ? "no connection within " + std::to_string(kConnectLimitMs / 1000) + " s"
          : err != 0 && err != EBADF ? std::generic_category().message(err)
                                     : "the server refused the connection or cannot be reached";
      return Fail(Error("cannot reach the print server " + h, Error(why)));
    }
    httpSetTimeout(http.get(), kAnswerLimitSeconds, keep_waiting, http.wait.get());
    return http;
  }

  static std::string printer_uri(const std::string& name) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/printers/%s", name.c_str());
    return uri;
  }

  // Extracts the path that the print request is posted to. Nothing is decoded, so the escapes made
  // by printer_uri survive: the example above gives /printers/a%25b.
  static std::string resource(const std::string& uri) {
    char scheme[32], user[256], host_part[256], res[HTTP_MAX_URI];
    int p = 0;
    httpSeparateURI(HTTP_URI_CODING_NONE, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                    host_part, sizeof host_part, &p, res, sizeof res);
    return res;
  }

  // Starts a request aimed at one printer. IPP wants charset and language first, which
  // ippNewRequest adds, then the target, then the rest, so callers append their own attributes
  // afterwards. The result owns the request until it is released for sending.
  static Ipp request(ipp_op_t op, const std::string& uri) {
    ipp_t* r = ippNewRequest(op);
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return Ipp(r);
  }

  // The printer must exist on the server before a job of it is asked about or cancelled.
  Result<Http> open_printer(const std::string& name) const {
    // Checked before connecting, because the name becomes part of a URI path.
    if (!cups::is_valid_queue_name(name)) {
      return Fail(Error("OpenPrinter", Error("invalid printer name")));
    }
    auto http = connect();
    if (!http) return Fail(Error("OpenPrinter", http.error()));
    // Asks for a single attribute, as only the success of the request matters. The open connection
    // is then handed to the caller for its own request.
    Ipp req = request(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_uri(name));
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-name");
    Ipp resp(cupsDoRequest(http->get(), req.release(), "/"));
    if (!succeeded()) return Fail(Error("OpenPrinter", request_error(*http)));
    return http;
  }
};

// With "printsrv:8631" the host is printsrv and the port 8631; plain "printsrv" keeps ippPort(). A
// value starting with "/" is a socket path and is never split. In "[::1]" a bracket follows the
// last colon, so it stays whole, while "[::1]:631" is split at the final colon.
CupsPrintBackend::CupsPrintBackend(std::optional<std::string> server)
    : state_(std::make_unique<State>()) {
  // host stays absent here, which makes connect ask libcups for the server and port on each call.
  if (!server) return;
  state_->host = *server;
  state_->port = ippPort();
  if (!server->starts_with("/")) {
    auto colon = server->rfind(':');
    if (colon != std::string::npos && server->find(']', colon) == std::string::npos) {
      state_->host = server->substr(0, colon);
      state_->port = std::atoi(server->c_str() + colon + 1);
    }
  }
}

CupsPrintBackend::~CupsPrintBackend() = default;

Result<std::vector<PrinterInfo>> CupsPrintBackend::list_printers() {
  auto http = state_->connect();
  if (!http) return Fail(Error("CUPS-Get-Printers failed", http.error()));

  Ipp req(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
  ippAddStrings(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kPrinterAttributes)), nullptr, kPrinterAttributes);
  Ipp resp(cupsDoRequest(http->get(), req.release(), "/"));
  // CUPS answers this way when it has no queues at all, so it is an empty list and not a failure.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<PrinterInfo>{};
  if (!succeeded()) return Fail(Error("CUPS-Get-Printers failed", request_error(*http)));

  // The default as lp sees it: LPDEST or PRINTER, then the user's lpoptions, then the system
  // lpoptions, then the server's own default. The queue of a default instance is the default.
  std::optional<std::string> default_name;
  // The lookup may send requests of its own and replace the last error, so it has to come after
  // the status checks above.
  if (cups_dest_t* d = cupsGetNamedDest(http->get(), nullptr, nullptr)) {
    if (d->name != nullptr) default_name = d->name;
    cupsFreeDests(1, d);
  }

  std::vector<PrinterInfo> printers;
  ipp_attribute_t* attr = ippFirstAttribute(resp.get());
  while (attr != nullptr) {
    // Skips the operation attributes and the separators between printers. read_queue then consumes
    // at least one attribute, so the outer loop moves forward on each round.
    while (attr != nullptr && ippGetGroupTag(attr) != IPP_TAG_PRINTER) {
      attr = ippNextAttribute(resp.get());
    }
    if (attr == nullptr) break;
    cups::QueueAttributes q = read_queue(resp.get(), attr);
    // An entry without a name could not be addressed by a later call, so it is left out.
    if (!q.name.empty()) printers.push_back(cups::printer_from_queue(q, default_name));
  }
  return printers;
}

Result<std::string> CupsPrintBackend::print(const PrintSettings& settings) {
  if (!cups::is_valid_queue_name(settings.printer)) {
    return Fail(Error("OpenPrinter", Error("invalid printer name")));
  }
  // Opened before connecting, so an unreadable file fails without involving the server.
  int fd = ::open(settings.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(std::string("PDF açılamadı: ") + std::generic_category().message(errno));
  // libcups reads from the descriptor but leaves it open, so this closes it on each return below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  auto http = state_->connect();
  if (!http) return Fail(Error("OpenPrinter", http.error()));

  cups::JobAttributes a = cups::job_attributes(settings);
  std::string uri = State::printer_uri(settings.printer);
  Ipp req = State::request(IPP_OP_PRINT_JOB, uri);
  ipp_t* r = req.get();
  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
               settings.document_name.c_str());
  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  // The job group begins here, after the last operation attribute, because IPP requires the
  // operation group first.
  ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", static_cast<int>(a.copies));
  // Two copies of a three-page file come out as 1 2 3 1 2 3, not 1 1 2 2 3 3.
  ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "multiple-document-handling", nullptr,
               "separate-documents-collated-copies");
  // job_attributes gives a size only when no keyword matched. With no paper requested both are
  // absent, and the choice is left to the queue.
  if (a.media) {
    ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, a.media->c_str());
  } else if (a.media_size) {
    // The inner collection holds the two sides in hundredths of a millimetre, so A4 is 21000 by
    // 29700; IPP nests it as media-size inside media-col.
    ipp_t* size = ippNew();
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", a.media_size->first);
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", a.media_size->second);
    ipp_t* col = ippNew();
    ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
    ippAddCollection(r, IPP_TAG_JOB, "media-col", col);
    // ippAddCollection takes its own reference, so these calls drop only the local ones and the
    // request keeps its collections.
    ippDelete(size);
    ippDelete(col);
  }
  if (a.color_mode) {
    ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr,
                 a.color_mode->c_str());
  }
  if (a.sides) ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, a.sides->c_str());

  // Streams the file from fd after the IPP request; -1 means that no data following the answer is
  // written to a file.
  Ipp resp(cupsDoIORequest(http->get(), req.release(), State::resource(uri).c_str(), fd, -1));
  // Not-found here concerns the queue, so it carries the same OpenPrinter heading as the check in
  // open_printer.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
    return Fail(Error("OpenPrinter", last_cups_error()));
  }
  if (!succeeded()) return Fail(Error("Print-Job failed", request_error(*http)));
  ipp_attribute_t* id = ippFindAttribute(resp.get(), "job-id", IPP_TAG_INTEGER);
  // Without a positive id the job could not be followed or cancelled later, so an otherwise
  // successful answer is still a failure.
  if (id == nullptr || ippGetInteger(id, 0) <= 0) {
    return Fail(Error("Print-Job failed", Error("the server gave no job id")));
  }
  return std::to_string(ippGetInteger(id, 0));
}

Result<OsJobStatus> CupsPrintBackend::job_status(const std::string& printer,
                                                 const std::string& job_id) {
  auto id = parse_job_id(job_id);
  if (!id) return Fail(id.error());
  // This has to succeed first: it lets a not-found answer to the later request be read as a
  // vanished job and not as a missing printer.
  auto http = state_->open_printer(printer);
  if (!http) return Fail(http.error());

  // Returns a copy made under the lock, so the lock is not held while a status is worked out or a
  // request runs.
  auto remembered = [&]() -> std::optional<cups::LastSeen> {
    std::lock_guard lock(state_->mutex);
    auto it = state_->last_seen.find(job_id);
    if (it == state_->last_seen.end()) return std::nullopt;
    return it->second;
  };
  auto forget = [&] {
    std::lock_guard lock(state_->mutex);
    state_->last_seen.erase(job_id);
  };

  // IPP job ids are positive 32-bit signed numbers; any other id is no job of this server.
  if (*id == 0 || *id > INT_MAX) {
    auto status = cups::status_of_vanished_job(remembered());
    forget();
    return status;
  }

  Ipp req = State::request(IPP_OP_GET_JOB_ATTRIBUTES, State::printer_uri(printer));
  ippAddInteger(req.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(*id));
  ippAddStrings(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kJobAttributes)), nullptr, kJobAttributes);
  Ipp resp(cupsDoRequest(http->get(), req.release(), "/"));
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
    // The state has to be read before it is forgotten. A job last seen printing is reported as
    // completed by this call, and as not found if asked about again, because its entry is gone.
    auto status = cups::status_of_vanished_job(remembered());
    forget();
    return status;
  }
  // Other failures leave the remembered state alone, so a later call can still use it.
  if (!succeeded()) return Fail(Error("Get-Job-Attributes failed", request_error(*http)));

  cups::JobView job;
  // The tag is part of each lookup, so an attribute sent with another type, such as no-value, is
  // treated as absent.
  if (auto* a = ippFindAttribute(resp.get(), "job-state", IPP_TAG_ENUM)) {
    job.state = ippGetInteger(a, 0);
  }
  if (auto* a = ippFindAttribute(resp.get(), "job-state-reasons", IPP_TAG_KEYWORD)) {
    job.reasons = strings_of(a);
  }
  if (auto* a = ippFindAttribute(resp.get(), "job-impressions-completed", IPP_TAG_INTEGER)) {
    job.impressions_completed = ippGetInteger(a, 0);
  }
  if (auto* a = ippFindAttribute(resp.get(), "job-impressions", IPP_TAG_INTEGER)) {
    job.impressions = ippGetInteger(a, 0);
  }
  if (auto* a = ippFindAttribute(resp.get(), "job-printer-state-message", IPP_TAG_TEXT)) {
    job.printer_message = string_of(a);
  }
  {
    std::lock_guard lock(state_->mutex);
    // Overwritten at each successful look, because the server may drop the job before the next
    // one.
    state_->last_seen[job_id] = cups::last_seen_of(job);
  }
  return cups::status_of_job(job);
}

Status CupsPrintBackend::cancel_job(const std::string& printer, const std::string& job_id) {
  auto id = parse_job_id(job_id);
  if (!id) return Fail(id.error());
  auto http = state_->open_printer(printer);
  if (!http) return Fail(http.error());
  // Unlike job_status, which answers with a status for such an id, this fails, since there is
  // nothing to cancel.
  if (*id == 0 || *id > INT_MAX) return Fail(Error("Cancel-Job failed", Error("no such job")));

  Ipp req = State::request(IPP_OP_CANCEL_JOB, State::printer_uri(printer));
  ippAddInteger(req.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(*id));
  // The job is identified by the printer-uri and job-id pair in the request. last_seen is not
  // touched here; the next job_status learns of the cancellation from the server.
  Ipp resp(cupsDoRequest(http->get(), req.release(), "/jobs/"));
  if (!succeeded()) return Fail(Error("Cancel-Job failed", request_error(*http)));
  return {};
}

}  // namespace tavrel::printing::cups
