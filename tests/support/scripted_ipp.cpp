/*
 * Serves scripted IPP answers over loopback sockets, with libcups doing the HTTP and IPP coding.
 * An acceptor thread gives each connection a thread of its own, which reads a request, has the
 * answer built from the scripted state and writes it back. The test's setters and the connection
 * threads share that state under one mutex, while a second mutex guards the list of connection
 * threads. The loops wait in slices of 50 ms so that they notice the stop flag, which the
 * destructor sets before it joins them.
 */
#include "scripted_ipp.hpp"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tavrel::test {

namespace {

// A socket listening on 127.0.0.1 at a port of the kernel's choice; -1 on failure.
int listen_loopback(int& port, int backlog = 64) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still zero, which makes bind choose a free one; getsockname then overwrites
  // `a` with the address really bound, and the port is read from there.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

std::string queue_of(ipp_t* request) {
  ipp_attribute_t* uri = ippFindAttribute(request, "printer-uri", IPP_TAG_URI);
  const char* text = uri ? ippGetString(uri, 0, nullptr) : nullptr;
  if (text == nullptr) return {};
  std::string s = text;
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

void add_strings(ipp_t* r, ipp_tag_t group, ipp_tag_t type, const char* name,
                 const std::vector<std::string>& values) {
  // These pointers borrow from `values`, which therefore has to stay unchanged until ippAddStrings
  // has copied the text.
  std::vector<const char*> v;
  for (const auto& s : values) v.push_back(s.c_str());
  ippAddStrings(r, group, type, name, static_cast<int>(v.size()), nullptr, v.data());
}

// Writes the same attributes whatever the request listed in requested-attributes.
void add_queue(ipp_t* r, const ScriptedIpp::Queue& q) {
  ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, q.name.c_str());
  ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", q.state);
  add_strings(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", q.reasons);
  ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-make-and-model", nullptr,
               q.make_and_model.c_str());
  ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
  ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-type", 0);
}

}  // namespace

Result<std::unique_ptr<ScriptedIpp>> ScriptedIpp::start() {
  std::unique_ptr<ScriptedIpp> s(new ScriptedIpp());
  s->listen_fd_ = listen_loopback(s->port_);
  if (s->listen_fd_ < 0) return Fail("scripted IPP server: cannot listen on loopback");
  // The thread keeps a plain pointer to the object. That holds because the object stays at its
  // heap address when the unique_ptr moves, and the destructor joins the thread.
  s->acceptor_ = std::thread([p = s.get()] { p->accept_loop(); });
  return s;
}

ScriptedIpp::~ScriptedIpp() {
  stop_ = true;
  // The acceptor goes first: once it has ended, nothing can add to `connections_`, so the list
  // taken below is complete.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(threads_mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string ScriptedIpp::server() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// A queue of a known name is replaced where it stands, so the order in the list of printers does
// not change.
void ScriptedIpp::set_queue(Queue q) {
  std::lock_guard lock(mutex_);
  for (auto& existing : queues_) {
    if (existing.name == q.name) {
      existing = std::move(q);
      return;
    }
  }
  queues_.push_back(std::move(q));
}

void ScriptedIpp::set_default(std::string name) {
  std::lock_guard lock(mutex_);
  default_ = std::move(name);
}

void ScriptedIpp::set_job(int id, Job job) {
  std::lock_guard lock(mutex_);
  jobs_[id] = std::move(job);
}

std::size_t ScriptedIpp::job_queries(int id) const {
  std::lock_guard lock(mutex_);
  auto it = job_queries_.find(id);
  return it == job_queries_.end() ? 0 : it->second;
}

bool ScriptedIpp::wait_job_queries(int id, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before the first wait, so a count already reached returns at once.
  // Counts only grow: after two queries, a test waits for 3 to see one more.
  return changed_.wait_for(lock, timeout, [&] {
    auto it = job_queries_.find(id);
    return it != job_queries_.end() && it->second >= count;
  });
}

void ScriptedIpp::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout (0) and an error (-1) both lead back to the check of `stop_`.
    if (::poll(&p, 1, 50) <= 0) continue;
    http_t* http = httpAcceptConnection(listen_fd_, 1);
    if (http == nullptr) continue;
    std::lock_guard lock(threads_mutex_);
    connections_.emplace_back([this, http] { serve(http); });
  }
}

// One client connection, request after request, the way ippeveprinter serves its clients.
void ScriptedIpp::serve(http_t* http) {
  while (!stop_) {
    if (!httpWait(http, 50)) continue;
    char uri[1024];
    http_state_t state = httpReadRequest(http, uri, sizeof uri);
    // Only a blank line came in, so the connection is kept and the wait starts again.
    if (state == HTTP_STATE_WAITING) continue;
    if (state != HTTP_STATE_POST) break;
    http_status_t status;
    while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
    }
    if (status != HTTP_STATUS_OK) break;
    // A client that sent "Expect: 100-continue" may hold its body back until it gets this interim
    // response.
    if (httpGetExpect(http) == HTTP_STATUS_CONTINUE &&
        httpWriteResponse(http, HTTP_STATUS_CONTINUE) != 0) {
      break;
    }
    ipp_t* request = ippNew();
    ipp_state_t ipp_state;
    while ((ipp_state = ippRead(http, request)) != IPP_STATE_DATA) {
      if (ipp_state == IPP_STATE_ERROR) break;
    }
    if (ipp_state == IPP_STATE_ERROR) {
      ippDelete(request);
      break;
    }
    // A document (Print-Job) follows the request: take it all before answering.
    char buf[8192];
    // Bytes left unread here would be taken for the start of the next request on this connection.
    while (httpRead2(http, buf, sizeof buf) > 0) {
    }
    ipp_t* response = ippNewResponse(request);
    answer(request, response);
    // The fields still hold the request's headers, which must not go out with the response.
    httpClearFields(http);
    httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
    httpSetLength(http, ippLength(response));
    bool ok = httpWriteResponse(http, HTTP_STATUS_OK) == 0;
    // ippWrite carries on from the message's state, so idle makes it begin with the IPP header.
    ippSetState(response, IPP_STATE_IDLE);
    ok = ok && ippWrite(http, response) == IPP_STATE_DATA;
    ippDelete(request);
    ippDelete(response);
    if (!ok) break;
  }
  httpClose(http);
}

void ScriptedIpp::answer(ipp_t* request, ipp_t* response) {
  // Held for the whole answer, so a response never mixes two scripted states. No socket is used
  // under it, so a slow client cannot block the setters.
  std::lock_guard lock(mutex_);
  auto find_queue = [&](const std::string& name) -> const Queue* {
    for (const auto& q : queues_) {
      if (q.name == name) return &q;
    }
    return nullptr;
  };
  auto job_id = [&] {
    ipp_attribute_t* a = ippFindAttribute(request, "job-id", IPP_TAG_INTEGER);
    return a ? ippGetInteger(a, 0) : 0;
  };
  switch (ippGetOperation(request)) {
    case IPP_OP_CUPS_GET_PRINTERS:
      for (std::size_t i = 0; i < queues_.size(); ++i) {
        // A separator goes between printers only: three queues get two.
        if (i > 0) ippAddSeparator(response);
        add_queue(response, queues_[i]);
      }
      break;
    case IPP_OP_CUPS_GET_DEFAULT:
    case IPP_OP_GET_PRINTER_ATTRIBUTES: {
      const Queue* q = find_queue(
          ippGetOperation(request) == IPP_OP_CUPS_GET_DEFAULT ? default_ : queue_of(request));
      if (q == nullptr) {
        ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_FOUND);
      } else {
        add_queue(response, *q);
      }
      break;
    }
    case IPP_OP_GET_JOB_ATTRIBUTES: {
      int id = job_id();
      // Counted before the lookup, so queries for unknown jobs count too. A woken waiter gets the
      // mutex only after the response is built, though perhaps before it is sent.
      ++job_queries_[id];
      changed_.notify_all();
      auto it = jobs_.find(id);
      if (it == jobs_.end()) {
        ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_FOUND);
        break;
      }
      const Job& j = it->second;
      ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", id);
      ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", j.state);
      add_strings(response, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-state-reasons", j.reasons);
      ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-impressions-completed",
                    j.impressions_completed);
      // A total of 0 leaves the attribute out, so the client is told no total.
      if (j.impressions > 0) {
        ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-impressions", j.impressions);
      }
      break;
    }
    case IPP_OP_CANCEL_JOB: {
      auto it = jobs_.find(job_id());
      // States from 7 up are final (canceled, aborted, completed), so such a job cannot be
      // canceled again.
      if (it == jobs_.end()) {
        ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_FOUND);
      } else if (it->second.state >= 7) {
        ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_POSSIBLE);
      } else {
        it->second.state = 7;
        it->second.reasons = {"job-canceled-by-user"};
      }
      break;
    }
    case IPP_OP_PRINT_JOB: {
      if (find_queue(queue_of(request)) == nullptr) {
        ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_FOUND);
        break;
      }
      // The first job printed gets id 100 and the next 101. Each starts as a default Job, which
      // the test can then change with set_job.
      int id = next_job_id_++;
      jobs_[id] = Job{};
      ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", id);
      ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 3);
      break;
    }
    default:
      ippSetStatusCode(response, IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED);
      break;
  }
}

SilentServer::SilentServer(bool full) {
  // Nothing here calls accept: the kernel completes the handshake, and the client then waits for a
  // reply that does not come.
  fd_ = listen_loopback(port_, full ? 0 : 64);
  if (!full || fd_ < 0) return;
  // The one connection a backlog of 0 holds; the kernel drops the handshakes after it.
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  (void)::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

SilentServer::~SilentServer() {
  if (filler_ >= 0) ::close(filler_);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavrel::test
