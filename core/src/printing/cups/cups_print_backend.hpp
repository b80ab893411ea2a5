#pragma once

// The printer back end of Linux: CUPS queues over IPP, through libcups only (never a shell).
// Each call opens its own connection to the server, so calls may run on several threads, and
// every connection is time-limited: 5 s to connect, and a request whose answer does not start
// within 6 s of its last byte going out fails with that cause, so a silent server holds a
// blocking thread for seconds, not minutes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printing/printer.hpp"

namespace tavrel::printing::cups {

class CupsPrintBackend : public PrintBackend {
 public:
  // `server`: a local socket path or "host[:port]"; absent: libcups's own choice (CUPS_SERVER,
  // client.conf, the local scheduler).
  explicit CupsPrintBackend(std::optional<std::string> server = std::nullopt);
  ~CupsPrintBackend() override;

  Result<std::vector<PrinterInfo>> list_printers() override;
  Result<std::string> print(const PrintSettings& settings) override;
  Result<OsJobStatus> job_status(const std::string& printer, const std::string& job_id) override;
  Status cancel_job(const std::string& printer, const std::string& job_id) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::printing::cups
