// The realtime listener's reading of one received text frame. Input: one byte ('1' when the
// join is already confirmed), then the channel topic up to the first line feed, then the
// frame; without a line feed the topic is a fixed one and the rest is the frame.

#include <variant>

#include "fuzz_check.hpp"
#include "json/json.hpp"
#include "realtime/protocol/protocol.hpp"

using tavrel::test::fuzz_require;
namespace rt = tavrel::realtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = tavrel::test::fuzz_text(data, size);
  if (input.empty()) return 0;
  const bool joined = input.front() == '1';
  input.remove_prefix(1);
  std::string_view topic = "realtime:acct-1";
  if (auto line_end = input.find('\n'); line_end != std::string_view::npos) {
    topic = input.substr(0, line_end);
    input.remove_prefix(line_end + 1);
  }

  const rt::FrameAction action = rt::classify_text_frame(input, topic, joined);

  if (std::holds_alternative<rt::Ignore>(action)) return 0;
  // Anything but "ignore" comes from a JSON object that names this channel.
  auto frame = tavrel::json::parse(input);
  fuzz_require(frame.ok() && frame->is_object(), "only a JSON object acts on the channel");
  fuzz_require(frame->contains("topic") && (*frame)["topic"] == topic,
               "only a frame of this channel's topic acts on it");
  if (std::holds_alternative<rt::ConfirmJoin>(action)) {
    fuzz_require(!joined, "a join is confirmed once per connection");
  }
  if (const auto* signal = std::get_if<tavrel::realtime::RealtimeSignal>(&action)) {
    using Kind = tavrel::realtime::RealtimeSignal::Kind;
    fuzz_require(
        signal->kind == Kind::Jobs || signal->kind == Kind::Cancel || signal->kind == Kind::Revoked,
        "a frame gives only a jobs, cancel or revoked signal");
    fuzz_require(signal->kind == Kind::Cancel || signal->job_id.empty(),
                 "only a cancel carries a job id");
  }
  return 0;
}
