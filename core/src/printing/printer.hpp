#pragma once

// The printers of this computer as the engine, the printers report and the interface see them,
// and the interface every printer back end implements.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "json/json.hpp"

namespace tavrel::printing {

enum class PrinterState { Idle, Printing, Stopped, Offline, Unknown };
enum class AlertSeverity { Error, Warning };

struct PrinterCapabilities {
  std::optional<bool> color;
  std::optional<bool> duplex;
  std::vector<std::string> papers;  // left out of the JSON when empty
  std::optional<std::uint32_t> max_copies;
  friend bool operator==(const PrinterCapabilities&, const PrinterCapabilities&) = default;
};

struct PrinterAlert {
  std::string code;  // "paper_out", "paper_jam", "toner_empty", "toner_low", "door_open",
                     // "output_full", "offline", "paused", "error"
  AlertSeverity severity = AlertSeverity::Error;
  friend bool operator==(const PrinterAlert&, const PrinterAlert&) = default;
};

struct PrinterSupply {
  std::string name;
  std::string kind;
  std::optional<std::string> color;
  std::uint8_t level = 0;
  friend bool operator==(const PrinterSupply&, const PrinterSupply&) = default;
};

struct PrinterInfo {
  std::string system_name;
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> driver_name;
  bool is_default = false;
  PrinterCapabilities capabilities;
  PrinterState state = PrinterState::Unknown;
  std::vector<PrinterAlert> alerts;
  std::optional<std::vector<PrinterSupply>> supplies;
  friend bool operator==(const PrinterInfo&, const PrinterInfo&) = default;
};

const char* printer_state_word(PrinterState s);
const char* alert_severity_word(AlertSeverity s);
json::Json printer_state_to_json(PrinterState s);
// The printer object of the printers report (keys in byte order when written).
json::Json printer_to_json(const PrinterInfo& p);

// The spooler's view of one job.
struct OsJobStatus {
  struct Spooling {};
  struct Printing {
    std::optional<std::uint32_t> pages_printed;
    std::optional<std::uint32_t> pages_total;
    friend bool operator==(const Printing&, const Printing&) = default;
  };
  struct Completed {};
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Deleted {};
  struct NotFound {};
  using Value = std::variant<Spooling, Printing, Completed, Error, Deleted, NotFound>;

  Value value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  friend bool operator==(const OsJobStatus& a, const OsJobStatus& b) = default;
};
inline bool operator==(const OsJobStatus::Spooling&, const OsJobStatus::Spooling&) {
  return true;
}
inline bool operator==(const OsJobStatus::Completed&, const OsJobStatus::Completed&) {
  return true;
}
inline bool operator==(const OsJobStatus::Deleted&, const OsJobStatus::Deleted&) {
  return true;
}
inline bool operator==(const OsJobStatus::NotFound&, const OsJobStatus::NotFound&) {
  return true;
}

enum class ColorMode { Color, Mono, Unset };
enum class DuplexMode { OneSided, TwoSidedLong, TwoSidedShort, Unset };

struct PaperSpec {
  std::optional<std::string> name;
  double width_mm = 0;
  double height_mm = 0;
  friend bool operator==(const PaperSpec&, const PaperSpec&) = default;
};

// What the engine hands to PrintBackend::print for one print.
struct PrintSettings {
  std::string document_name = "Tavrel";
  std::optional<PaperSpec> paper;
  std::filesystem::path file;
  std::string printer;
  std::uint32_t copies = 1;
  ColorMode color = ColorMode::Unset;
  DuplexMode duplex = DuplexMode::Unset;
  friend bool operator==(const PrintSettings&, const PrintSettings&) = default;
};

// The operating system's printers. Every call blocks: the engine runs them on the blocking
// pool, possibly several at once, so implementations are safe for concurrent calls.
class PrintBackend {
 public:
  virtual ~PrintBackend() = default;
  virtual Result<std::vector<PrinterInfo>> list_printers() = 0;
  // The spooler's job id as decimal text.
  virtual Result<std::string> print(const PrintSettings& settings) = 0;
  virtual Result<OsJobStatus> job_status(const std::string& printer, const std::string& job_id) = 0;
  virtual Status cancel_job(const std::string& printer, const std::string& job_id) = 0;
  virtual Status refresh() { return {}; }
};

}  // namespace tavrel::printing
