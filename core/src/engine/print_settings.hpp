#pragma once

// The one call that hands a confirmed job to the printer back end, and the pure mapping from a
// job's copies and options to the PrintSettings record the back end applies.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "json/json.hpp"
#include "printing/printer.hpp"

namespace tavrel::engine {

// The job options that reach the printer, as the backend sent them.
struct PrintOptions {
  std::optional<std::string> color = std::nullopt;
  std::optional<std::string> duplex = std::nullopt;
  std::optional<json::Json> paper = std::nullopt;         // any JSON value, held as sent
  std::optional<std::string> orientation = std::nullopt;  // not applied: the paper's shape decides
};

// Paper sizes outside this range (in millimetres) cannot be a sheet a printer takes.
inline constexpr double kMaxPaperMm = 10'000;
inline constexpr std::uint32_t kMaxCopies = 999;

// "color" / "mono", exactly; anything else leaves the printer's setting.
printing::ColorMode color_mode(const std::optional<std::string>& option);
// "one_sided" / "two_sided_long" / "two_sided_short", exactly; anything else leaves the setting.
printing::DuplexMode duplex_mode(const std::optional<std::string>& option);
// An object with numeric "width_mm" and "height_mm", each finite, above 0 and at most
// kMaxPaperMm, and a "name" kept when it is a string; anything else: the driver's own paper.
std::optional<printing::PaperSpec> paper_spec(const std::optional<json::Json>& option);
// 0 prints one copy; more than kMaxCopies print kMaxCopies.
std::uint32_t clamp_copies(std::uint32_t copies);

// Cannot fail: whatever does not fit falls back to unset or absent.
printing::PrintSettings build_print_settings(const std::filesystem::path& file,
                                             const std::string& printer, std::uint32_t copies,
                                             const PrintOptions& options);

// Blocks: run it on the blocking pool. The back end's job id or its error, unchanged.
Result<std::string> run_print_blocking(const std::shared_ptr<printing::PrintBackend>& backend,
                                       const std::filesystem::path& file,
                                       const std::string& printer, std::uint32_t copies,
                                       const PrintOptions& options);

}  // namespace tavrel::engine
