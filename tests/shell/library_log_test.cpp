// GLib's and GTK's records, plain and structured, go through the program's logger and never
// onto standard error in GLib's own format.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/log.hpp"
#include "shell/gtk/run_agent.hpp"

namespace tavrel::shell {
namespace {

// What the process writes on standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

TEST(LibraryLogs, PlainAndStructuredRecordsReachTheLogger) {
  forward_library_logs();
  forward_library_logs();  // a second call must not set GLib's one writer twice
  log::Capture logged;
  StderrCapture err;
  // As GTK reports a locale it cannot use: a structured record.
  g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "MESSAGE", "Locale not supported by C library.");
  const GLogField fields[] = {
      {"GLIB_DOMAIN", "GLib-GIO", -1},
      {"MESSAGE", "cut here: the rest is not the message", 8},
  };
  g_log_structured_array(G_LOG_LEVEL_CRITICAL, fields, 2);
  g_log("GLib", G_LOG_LEVEL_MESSAGE, "plain %s", "record");
  g_log_structured("Gtk", G_LOG_LEVEL_DEBUG, "MESSAGE", "too detailed");
  g_log_structured(nullptr, G_LOG_LEVEL_INFO, "MESSAGE", "no domain");
  const std::string stderr_text = err.text();

  EXPECT_EQ(logged.lines("WARN", "Gtk"),
            std::vector<std::string>{"WARN Gtk: Locale not supported by C library."});
  EXPECT_EQ(logged.lines("ERROR", "GLib-GIO"),
            std::vector<std::string>{"ERROR GLib-GIO: cut here"});
  EXPECT_EQ(logged.lines("INFO", "GLib"), std::vector<std::string>{"INFO GLib: plain record"});
  EXPECT_EQ(logged.lines("INFO", "glib"), std::vector<std::string>{"INFO glib: no domain"});
  for (const auto& line : logged.lines()) EXPECT_EQ(line.find("too detailed"), std::string::npos);
  EXPECT_EQ(stderr_text.find("Gtk-WARNING"), std::string::npos) << stderr_text;
  EXPECT_EQ(stderr_text.find("**"), std::string::npos) << stderr_text;
}

}  // namespace
}  // namespace tavrel::shell
