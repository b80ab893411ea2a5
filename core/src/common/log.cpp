/*
 * Gives out named loggers that all write through one shared sink, which escapes a message once and
 * then hands it to standard output and to whatever sinks were added. Loggers are made on first
 * request and kept in a registry, so a later request for the same name returns the same object. A
 * capture adds a sink of its own for as long as it lives and keeps the lines in memory, already
 * escaped.
 */
#include "common/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "common/escaped_code_points.hpp"
#include "common/utf8.hpp"

namespace tavrel::log {
namespace {

// Critical shares the word of err, so captured lines do not tell the two apart.
const char* level_word(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical:
      return "ERROR";
    default:
      return "";
  }
}

// Holds whether char is signed or not: a byte from 0x80 up is either negative, below the space, or
// above '~'.
bool is_plain_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// A binary search over the generated ranges: it runs for each code point of every line that is
// not plain ASCII.
bool is_escaped(char32_t c) {
  const std::span<const CodePointRange> ranges = escaped_code_points();
  // Finds the first range that starts after c, so only the one before it can contain c. This needs
  // the ranges sorted and not overlapping: with 10-20 and 30-40, 25 lands on the second, and the
  // first ends too early.
  const auto after =
      std::upper_bound(ranges.begin(), ranges.end(), c,
                       [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return after != ranges.begin() && c <= std::prev(after)->last;
}

void append_escape(std::string& out, const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

// The one place every line passes before any sink sees it: the message is escaped once,
// whichever logger and call site it came from.
class EscapingSink final : public spdlog::sinks::dist_sink<std::mutex> {
  using Base = spdlog::sinks::dist_sink<std::mutex>;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (is_plain_text(payload)) {
      Base::sink_it_(msg);
      return;
    }
    const std::string escaped = escape_log_text(payload);
    spdlog::details::log_msg copy = msg;
    // The payload is a view, so the escaped string must outlive the call below, and a sink that
    // keeps the text has to copy it.
    copy.payload = escaped;
    Base::sink_it_(copy);
  }
};

// The mutex guards the map of loggers only; the shared sink has a lock of its own.
struct Registry {
  std::mutex mu;
  std::shared_ptr<EscapingSink> dist = make_dist();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  static std::shared_ptr<EscapingSink> make_dist() {
    auto dist = std::make_shared<EscapingSink>();
    std::shared_ptr<spdlog::sinks::sink> out;
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as not set.
    if (no_color != nullptr && *no_color != '\0') {
      out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    } else {
      out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    }
    out->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc));
    dist->add_sink(out);
    return dist;
  }
};

// Built on first use, so a logger can be requested even while other static objects are being
// constructed.
Registry& registry() {
  static Registry r;
  return r;
}

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> snapshot() {
    // The base class holds this same mutex while it calls sink_it_, so the copy never meets a line
    // being added. For that reason sink_it_ must not lock it again.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // Builds its own form, such as "WARN jobs: text", and ignores any formatter; Capture::lines
  // matches its prefix against exactly this form.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = level_word(msg.level);
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
    line.append(msg.payload.data(), msg.payload.size());
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

}  // namespace

// Works code point by code point: readable characters are copied as they are, and each byte of an
// ill-formed sequence gets its own \xNN. The loop ends only because every decoded step is at least
// one byte long.
std::string escape_log_text(std::string_view text) {
  if (is_plain_text(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    const utf8::Step step = utf8::decode_next(text);
    if (!step.code_point) {
      for (std::size_t i = 0; i < step.length; ++i) {
        append_escape(out, "\\x%02X", static_cast<unsigned char>(text[i]));
      }
    } else if (const char32_t c = *step.code_point; !is_escaped(c)) {
      out.append(text.substr(0, step.length));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x80) {
      append_escape(out, "\\x%02X", static_cast<unsigned>(c));
    } else {
      append_escape(out, "\\u{%04X}", static_cast<unsigned>(c));
    }
    text.remove_prefix(step.length);
  }
  return out;
}

// The bound applies to the text kept, not to the result, which is longer by the note. "ééé" is 6
// bytes, so a bound of 5 keeps two characters (4 bytes) and gives "éé… (6 bytes)".
std::string clip_for_log(std::string_view text, std::size_t bound) {
  if (text.size() <= bound) return std::string(text);
  // Whole code points only, so that the cut neither leaves half a character to be escaped as
  // ill-formed bytes nor takes an ill-formed byte for part of one.
  std::size_t kept = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t step = utf8::decode_next(rest).length;
    if (kept + step > bound) break;
    kept += step;
    rest.remove_prefix(step);
  }
  return std::string(text.substr(0, kept)) + "… (" + std::to_string(text.size()) + " bytes)";
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Inserts an empty pointer for a new name; the lock is held until it is filled and configured,
  // so no other caller can receive it half made.
  auto [it, inserted] = r.loggers.try_emplace(std::string(target));
  if (inserted) {
    it->second = std::make_shared<spdlog::logger>(it->first, r.dist);
    it->second->set_level(spdlog::level::info);
    it->second->flush_on(spdlog::level::info);
  }
  return it->second;
}

// Takes effect for loggers already handed out as well, since they share the one sink.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  registry().dist->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  registry().dist->remove_sink(sink);
}

// Receives the lines of every logger from get, on all threads, not just those of the code that
// created it.
Capture::Capture() : sink_(std::make_shared<CaptureSink>()) {
  add_sink(sink_);
}
Capture::~Capture() {
  remove_sink(sink_);
}

std::vector<std::string> Capture::lines() const {
  return static_cast<CaptureSink&>(*sink_).snapshot();
}

std::vector<std::string> Capture::lines(std::string_view level, std::string_view target) const {
  // The closing ": " makes the name match whole, so "jobs" does not pick up lines of "jobs2".
  std::string prefix = std::string(level) + " " + std::string(target) + ": ";
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

}  // namespace tavrel::log
