/*
 * Turns a job's loosely typed options into a PrintSettings record and hands it to the back end.
 * Each option is judged on its own, so a bad one falls back to unset without affecting the others.
 * run_print_blocking builds the record first, then passes on whatever the back end returns.
 */
#include "engine/print_settings.hpp"

#include <cmath>

namespace tavrel::engine {
namespace {

// A width or height a sheet can have. Without this bound a zero, negative or absurd size from
// the backend would go to the driver as a custom form.
bool usable_mm(const json::Json& v) {
  // The type is checked before the value is read as a number.
  if (!v.is_number()) return false;
  double mm = v.get<double>();
  // The upper bound is inclusive: 10000 passes, while 0 and 10000.5 are refused.
  return std::isfinite(mm) && mm > 0 && mm <= kMaxPaperMm;
}

}  // namespace

printing::ColorMode color_mode(const std::optional<std::string>& option) {
  // An absent option equals no string, so it falls through to Unset without a check of its own.
  if (option == "color") return printing::ColorMode::Color;
  if (option == "mono") return printing::ColorMode::Mono;
  return printing::ColorMode::Unset;
}

printing::DuplexMode duplex_mode(const std::optional<std::string>& option) {
  if (option == "one_sided") return printing::DuplexMode::OneSided;
  if (option == "two_sided_long") return printing::DuplexMode::TwoSidedLong;
  if (option == "two_sided_short") return printing::DuplexMode::TwoSidedShort;
  return printing::DuplexMode::Unset;
}

std::optional<printing::PaperSpec> paper_spec(const std::optional<json::Json>& option) {
  if (!option || !option->is_object()) return std::nullopt;
  const json::Json& paper = *option;
  auto width = paper.find("width_mm");
  auto height = paper.find("height_mm");
  // Half a size is no size: when either side is missing the whole paper is dropped, its name
  // included.
  if (width == paper.end() || height == paper.end()) return std::nullopt;
  if (!usable_mm(*width) || !usable_mm(*height)) return std::nullopt;
  printing::PaperSpec out;
  // A missing or non-string name does not reject the paper; the size alone is enough.
  if (auto name = paper.find("name"); name != paper.end() && name->is_string()) {
    out.name = name->get<std::string>();
  }
  out.width_mm = width->get<double>();
  out.height_mm = height->get<double>();
  return out;
}

std::uint32_t clamp_copies(std::uint32_t copies) {
  if (copies == 0) return 1;
  // So 0 gives 1, 5 stays 5 and 1000 becomes 999.
  return copies > kMaxCopies ? kMaxCopies : copies;
}

printing::PrintSettings build_print_settings(const std::filesystem::path& file,
                                             const std::string& printer, std::uint32_t copies,
                                             const PrintOptions& options) {
  printing::PrintSettings s;
  s.document_name = "Tavrel";  // never the job's title
  s.color = color_mode(options.color);
  s.duplex = duplex_mode(options.duplex);
  s.paper = paper_spec(options.paper);
  s.file = file;
  s.printer = printer;
  s.copies = clamp_copies(copies);
  return s;
}

Result<std::string> run_print_blocking(const std::shared_ptr<printing::PrintBackend>& backend,
                                       const std::filesystem::path& file,
                                       const std::string& printer, std::uint32_t copies,
                                       const PrintOptions& options) {
  // A null back end becomes an error result here, before the pointer is used.
  if (!backend) return Fail("no printer back end");
  const printing::PrintSettings settings = build_print_settings(file, printer, copies, options);
  return backend->print(settings);
}

}  // namespace tavrel::engine
