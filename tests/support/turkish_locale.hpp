#pragma once

// This process under a Turkish locale for the length of one test. Its C library case tables
// leave 'I' and 'i' alone (the Turkish pairs are I/ı and İ/i), so code that folds protocol text
// with them goes wrong there. The locale is built from the system's locale sources with
// localedef into a folder of the test's own, and the "C" locale comes back at the end.

#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdlib>

#include "process.hpp"
#include "temp_dir.hpp"

namespace tavrel::test {

class TurkishLocale {
 public:
  TurkishLocale() {
    const auto built =
        run_tool({"localedef", "-i", "tr_TR", "-f", "UTF-8", (dir_.path() / kName).string()},
                 inherited_environment(), std::chrono::seconds(60));
    if (built.exit_code != 0) return;
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    active_ = std::setlocale(LC_ALL, kName) != nullptr;
  }
  ~TurkishLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  TurkishLocale(const TurkishLocale&) = delete;
  TurkishLocale& operator=(const TurkishLocale&) = delete;

  // In force, with the C library folding as it does there.
  bool active() const { return active_ && std::tolower('I') == 'I'; }

 private:
  static constexpr const char* kName = "tr_TR.UTF-8";
  TempDir dir_;
  bool active_ = false;
};

}  // namespace tavrel::test
