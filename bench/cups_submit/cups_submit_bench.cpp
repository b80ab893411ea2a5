// The time from `print` to the job being accepted by a private cupsd, for a 10-page PDF,
// against `lp` with the same options in the same run: median of five each. The queue is
// disabled so that no filter runs while we measure; the scheduler still accepts every job.
// Last line: cups_submit_ratio= (ours / lp; target at most 1.0).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "cups_fixture.hpp"
#include "printing/cups/cups_print_backend.hpp"
#include "printing/pdf_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main() {
  using tavrel::test::PrivateCups;
  auto started = PrivateCups::start();
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().chain().c_str());
    return 1;
  }
  PrivateCups& cups = **started;
  if (cups.run({"cupsdisable", PrivateCups::kIppQueue}).exit_code != 0) return 1;
  auto pdf = tavrel::test::write_pdf(cups.dir(), 10);

  tavrel::printing::cups::CupsPrintBackend backend(cups.server());
  tavrel::printing::PrintSettings s;
  s.printer = PrivateCups::kIppQueue;
  s.file = pdf;
  s.copies = 2;
  s.duplex = tavrel::printing::DuplexMode::TwoSidedLong;
  s.color = tavrel::printing::ColorMode::Mono;
  s.paper = tavrel::printing::PaperSpec{"A4", 210, 297};
  const std::vector<std::string> lp = {"lp",
                                       "-d",
                                       PrivateCups::kIppQueue,
                                       "-t",
                                       "Tavrel",
                                       "-n",
                                       "2",
                                       "-o",
                                       "collate=true",
                                       "-o",
                                       "sides=two-sided-long-edge",
                                       "-o",
                                       "print-color-mode=monochrome",
                                       "-o",
                                       "media=iso_a4_210x297mm",
                                       "-o",
                                       "orientation-requested=3",
                                       pdf.string()};

  // One of each first, so that neither side pays for a cold cache.
  if (!backend.print(s) || cups.run(lp).exit_code != 0) return 1;

  std::vector<double> ours, theirs;
  for (int i = 0; i < kRounds; ++i) {
    auto t = Clock::now();
    auto id = backend.print(s);
    ours.push_back(ms_since(t));
    if (!id) {
      std::fprintf(stderr, "print: %s\n", id.error().chain().c_str());
      return 1;
    }
    t = Clock::now();
    auto r = cups.run(lp);
    theirs.push_back(ms_since(t));
    if (r.exit_code != 0) {
      std::fprintf(stderr, "lp: %s\n", r.output.c_str());
      return 1;
    }
  }
  double a = median(ours), b = median(theirs);
  std::printf("cups_submit_ms_median=%.3f\n", a);
  std::printf("lp_submit_ms_median=%.3f\n", b);
  std::printf("cups_submit_ratio=%.3f\n", a / b);
  return 0;
}
