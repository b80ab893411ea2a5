#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::log {

// Log targets are the module paths of the program.
inline constexpr std::string_view kEngine = "tavrel_core::engine";
inline constexpr std::string_view kRealtime = "tavrel_core::realtime";
inline constexpr std::string_view kState = "tavrel_agent::state";

// The logger of a target. All loggers write plain lines to standard output, INFO and up,
// without colour when NO_COLOR is set. Never hand a token, password or secret to a logger.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// A message as it is written: every control character, every format character and every
// default ignorable code point (the bidirectional controls, zero-width characters, the BOM,
// variation selectors, Hangul fillers, tag characters and the others the Unicode data lists,
// `escaped_code_points`) and every ill-formed UTF-8 byte escaped ("\n", "\r", "\t", "\xNN",
// "\u{NNNN}"), so that text from outside (a job id, an error of the service) can neither break
// a line, nor forge one, nor reorder or hide part of one. Every logger writes through it; call
// sites pass text unescaped.
std::string escape_log_text(std::string_view text);

// The most of one outside text (an error the service sent, a reply's text) that a log line
// holds: enough to tell one error from another, while a text of megabytes gives a line of the
// same few hundred bytes.
inline constexpr std::size_t kLogTextBound = 200;

// `text` as a log line takes it from outside: whole when it is within `bound` bytes, else its
// first whole code points within the bound followed by "… (N bytes)", N its full length. Every
// call site that logs an outside text passes it through here.
std::string clip_for_log(std::string_view text, std::size_t bound = kLogTextBound);

// Extra sinks receive every line of every target (tests use this to read what was logged).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Records the lines logged while it lives: "LEVEL target: message", for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  // Lines whose level is `level` ("INFO", "WARN", "ERROR") and whose target is `target`.
  std::vector<std::string> lines(std::string_view level, std::string_view target) const;

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace tavrel::log
