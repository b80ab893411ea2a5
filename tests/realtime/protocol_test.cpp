/*
 * Checks the text and arithmetic behind a realtime websocket client: the address it connects to,
 * the messages it sends, what it makes of a received frame, and how long it waits before
 * connecting again. No socket or clock is used. Whether the channel is joined is an argument of
 * the call, so one case leaves nothing behind for the next. Frames are built as raw JSON text,
 * sent through one helper that fixes the channel topic, and the resulting actions are compared as
 * whole values.
 */
#include "realtime/protocol/protocol.hpp"

#include <gtest/gtest.h>

#include "common/outside_id.hpp"
#include "json/json.hpp"

namespace tavrel::realtime {
namespace {

using std::chrono::milliseconds;

// The key is percent-encoded by UTF-8 byte, so "é" becomes %C3%A9, while letters, digits and
// "-._~" stay as they are. An "&" or "=" left bare in the key would end or split the apikey
// parameter. A scheme without a rewrite, as ftp, passes through, and an empty address leaves just
// the path and query.
TEST(SocketUrl, RewritesSchemesTrimsSlashesAndEncodesTheKey) {
  struct Case {
    const char* url;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"https://x.supabase.co", "k",
       "wss://x.supabase.co/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      {"http://127.0.0.1:4000", "k",
       "ws://127.0.0.1:4000/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      {"wss://a.b", "k", "wss://a.b/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      {"ws://a.b", "k", "ws://a.b/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      {"ftp://a.b", "k", "ftp://a.b/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      {"https://a.b///", "k", "wss://a.b/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      {"https://a.b/base/", "k", "wss://a.b/base/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      // Every occurrence is rewritten, also inside the path; "https://" is done first.
      {"https://a.b/p?u=http://c", "k",
       "wss://a.b/p?u=ws://c/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      {"", "k", "/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      {"https://a.b", "AZaz09-._~", "wss://a.b/realtime/v1/websocket?apikey=AZaz09-._~&vsn=1.0.0"},
      {"https://a.b", "a b&c=/+%é",
       "wss://a.b/realtime/v1/websocket?apikey=a%20b%26c%3D%2F%2B%25%C3%A9&vsn=1.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_url(c.url, c.key), c.expected) << c.url << " " << c.key;
  }
}

// The messages are compared as whole strings, so a change of key order, an added blank or a number
// in place of a string shows up here. The quote in acct"1 must come out escaped inside the topic,
// or the message would no longer be JSON.
TEST(Messages, JoinAndHeartbeatAreCompactWithSortedKeys) {
  EXPECT_EQ(join_message(channel_topic("acct\"1")),
            R"({"event":"phx_join","join_ref":"1","payload":{"config":{"broadcast":{"ack":false,)"
            R"("self":false},"presence":{"key":""},"private":false}},"ref":"1",)"
            R"("topic":"realtime:acct\"1"})");
  // The heartbeat goes to the topic "phoenix", not to the channel, and its counter is sent as a
  // string.
  EXPECT_EQ(heartbeat_message(3),
            R"({"event":"heartbeat","payload":{},"ref":"3","topic":"phoenix"})");
  // The largest 64-bit unsigned value, 2^64 - 1. Passing through a signed type would make it -1,
  // and through a double it would round up to 18446744073709551616.
  EXPECT_EQ(heartbeat_message(18446744073709551615u),
            R"({"event":"heartbeat","payload":{},"ref":"18446744073709551615","topic":"phoenix"})");
}

// Joined is the default, so a case about confirming the join has to pass false itself.
FrameAction classify(const std::string& text, bool joined = true) {
  return classify_text_frame(text, "realtime:t", joined);
}

// The inner text is pasted in unescaped and must be complete JSON: {"event":"jobs"} becomes the
// payload of the outer broadcast. The signal's name is therefore at payload.event, and a job id
// one level deeper at payload.payload.job_id.
std::string broadcast(const std::string& inner, const std::string& topic = "realtime:t") {
  return R"({"event":"broadcast","topic":")" + topic + R"(","payload":)" + inner + "}";
}

// The refused reply below carries "ok" as its reason, so looking for that word anywhere in the
// frame would wrongly confirm the join; only payload.status counts.
TEST(ClassifyTextFrame, JoinConfirmationNeedsAnOkReplyOnTheChannelTopic) {
  const std::string ok_reply =
      R"({"event":"phx_reply","payload":{"response":{},"status":"ok"},"ref":"1","topic":"realtime:t"})";
  EXPECT_EQ(classify(ok_reply, false), FrameAction(ConfirmJoin{}));
  // A second confirmation changes nothing.
  EXPECT_EQ(classify(ok_reply, true), FrameAction(Ignore{}));
  // The heartbeat reply is on "phoenix": it confirms nothing.
  EXPECT_EQ(
      classify(R"({"event":"phx_reply","payload":{"status":"ok"},"ref":"3","topic":"phoenix"})",
               false),
      FrameAction(Ignore{}));
  // A refused join is no confirmation, and no reason to close either.
  EXPECT_EQ(
      classify(R"({"event":"phx_reply","payload":{"status":"error","response":{"reason":"ok"}},)"
               R"("topic":"realtime:t"})",
               false),
      FrameAction(Ignore{}));
  // The topic must be the whole channel topic, not contain it.
  EXPECT_EQ(
      classify(R"({"event":"phx_reply","payload":{"status":"ok"},"topic":"realtime:t2"})", false),
      FrameAction(Ignore{}));
}

TEST(ClassifyTextFrame, ServerCloseIsDecidedByTheEventNotTheText) {
  // A close or an error from the server counts before the join is confirmed as well as after it.
  for (bool joined : {false, true}) {
    EXPECT_EQ(
        classify(R"({"event":"phx_close","payload":{},"ref":"1","topic":"realtime:t"})", joined),
        FrameAction(ClosedByServer{}));
    EXPECT_EQ(
        classify(R"({"event":"phx_error","payload":{},"ref":"1","topic":"realtime:t"})", joined),
        FrameAction(ClosedByServer{}));
    // A broadcast that mentions "phx_close" in its content is still a broadcast.
    EXPECT_EQ(classify(broadcast(R"({"event":"jobs","payload":{"note":"\"phx_close\""}})"), joined),
              FrameAction(RealtimeSignal::jobs()));
    // The inner event is only a signal name, and "phx_close" is not one that is known, so the
    // frame is ignored rather than taken as a close.
    EXPECT_EQ(classify(broadcast(R"({"event":"phx_close"})"), joined), FrameAction(Ignore{}));
  }
}

// The outer event and topic must match before payload.event picks the signal. A cancel also needs
// a job_id that is a string: the empty string qualifies and gives cancel(""), while 7, null or a
// missing id makes the frame ignored.
TEST(ClassifyTextFrame, Broadcasts) {
  struct Case {
    std::string frame;
    FrameAction expected;
  };
  // An id over the bound yields its length in bytes, not its content. Towards the end come frames
  // that hold the right words in the wrong shape: another outer event, an array instead of an
  // object, and a valid object followed by stray text, which spoils the whole frame.
  const Case cases[] = {
      {broadcast(R"({"event":"jobs"})"), RealtimeSignal::jobs()},
      {broadcast(R"({"event":"revoked","payload":{}})"), RealtimeSignal::revoked()},
      {broadcast(R"({"event":"cancel","payload":{"job_id":"j-1"}})"),
       RealtimeSignal::cancel("j-1")},
      {broadcast(R"({"event":"cancel","payload":{"job_id":""}})"), RealtimeSignal::cancel("")},
      {broadcast(R"({"event":"cancel","payload":{"job_id":" é\"x"}})"),
       RealtimeSignal::cancel(" é\"x")},
      // The id bound: at it the id passes, one byte over it is refused by its length.
      {broadcast(R"({"event":"cancel","payload":{"job_id":")" +
                 std::string(kMaxOutsideIdBytes, 'a') + "\"}}"),
       RealtimeSignal::cancel(std::string(kMaxOutsideIdBytes, 'a'))},
      {broadcast(R"({"event":"cancel","payload":{"job_id":")" +
                 std::string(kMaxOutsideIdBytes + 1, 'a') + "\"}}"),
       RefusedId{kMaxOutsideIdBytes + 1}},
      {broadcast(R"({"event":"cancel","payload":{}})"), Ignore{}},
      {broadcast(R"({"event":"cancel","payload":{"job_id":7}})"), Ignore{}},
      {broadcast(R"({"event":"cancel","payload":{"job_id":null}})"), Ignore{}},
      {broadcast(R"({"event":"cancel"})"), Ignore{}},
      {broadcast(R"({"event":"other"})"), Ignore{}},
      {broadcast(R"({"event":7})"), Ignore{}},
      {broadcast(R"({})"), Ignore{}},
      {broadcast(R"("jobs")"), Ignore{}},
      {R"({"event":"broadcast","topic":"realtime:t"})", Ignore{}},
      {broadcast(R"({"event":"jobs"})", "realtime:other"), Ignore{}},
      {broadcast(R"({"event":"jobs"})", "realtime:"), Ignore{}},
      {R"({"event":"presence_diff","topic":"realtime:t","payload":{"event":"jobs"}})", Ignore{}},
      {"not json", Ignore{}},
      {R"(["1","1","realtime:t","broadcast",{"event":"jobs"}])", Ignore{}},
      {R"("text")", Ignore{}},
      {R"({"event":"broadcast","topic":"realtime:t","payload":{"event":"jobs"}} x)", Ignore{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.frame, true), c.expected) << c.frame;
    // Broadcasts are understood before the join is confirmed too.
    EXPECT_EQ(classify(c.frame, false), c.expected) << c.frame;
  }
}

// The frame is read as its parsed object would be: the last of a repeated key wins, and
// nesting past the JSON depth limit makes it unreadable.
TEST(ClassifyTextFrame, RepeatedKeysAndNestingAsTheParsedObjectHasThem) {
  // Puts the brackets under "x", a key the classifier has no use for, and ahead of the payload.
  // Depth in an unused value still counts: 127 arrays inside the frame object make 128 levels and
  // pass, 128 arrays make 129 and the jobs signal after them is lost.
  auto nested = [](int depth) {
    return R"({"event":"broadcast","topic":"realtime:t","x":)" + std::string(depth, '[') +
           std::string(depth, ']') + R"(,"payload":{"event":"jobs"}})";
  };
  struct Case {
    std::string frame;
    FrameAction expected;
  };
  // When the last of a repeated key has the wrong type, there is no falling back to the earlier
  // good one: topic "realtime:t" followed by 7 is ignored. An "event" nested under another key is
  // no repeat and leaves the outer one in force.
  const Case cases[] = {
      {R"({"event":"broadcast","topic":"realtime:x","topic":"realtime:t","payload":{"event":"jobs"}})",
       RealtimeSignal::jobs()},
      {R"({"event":"broadcast","topic":"realtime:t","topic":7,"payload":{"event":"jobs"}})",
       Ignore{}},
      {broadcast(R"({"event":"jobs","event":7})"), Ignore{}},
      {broadcast(R"({"event":7,"event":"revoked"})"), RealtimeSignal::revoked()},
      {R"({"event":"broadcast","topic":"realtime:t","payload":{"event":"jobs"},"payload":{}})",
       Ignore{}},
      {R"({"event":"broadcast","topic":"realtime:t","payload":{},"payload":{"event":"jobs"}})",
       RealtimeSignal::jobs()},
      {broadcast(R"({"event":"cancel","payload":{"job_id":"a"},"payload":{}})"), Ignore{}},
      {broadcast(R"({"event":"cancel","payload":{"job_id":"a","job_id":"b"}})"),
       RealtimeSignal::cancel("b")},
      {broadcast(R"({"event":"jobs","x":{"event":"cancel","payload":{"job_id":"a"}}})"),
       RealtimeSignal::jobs()},
      {nested(127), RealtimeSignal::jobs()},  // with the frame itself, 128 open at most
      {nested(128), Ignore{}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.frame, true), c.expected) << c.frame;
}

// The random number is an argument, which makes the waits exact. The expected values are those of
// the backoff plus the number's remainder by the jitter bound.
TEST(Backoff, DoublesToTheCapAndAddsJitterBelowItsBound) {
  std::vector<long> waits;
  milliseconds backoff(1000);
  for (int i = 0; i < 9; ++i) {
    // Random number 0 adds no jitter, so the list shows the bare backoff. The wait is taken before
    // the doubling, hence the first is 1000; after 32000 the double would be 64000 and is held at
    // 60000.
    waits.push_back(reconnect_wait(backoff, milliseconds(1000), 0).count());
    backoff = next_backoff(backoff, milliseconds(60000));
  }
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  // 999 is the largest jitter under a bound of 1000; the next line's 1000 wraps round to 0, so a
  // wait stays below twice the backoff here.
  EXPECT_EQ(reconnect_wait(milliseconds(1000), milliseconds(1000), 999).count(), 1999);
  EXPECT_EQ(reconnect_wait(milliseconds(1000), milliseconds(1000), 1000).count(), 1000);
  // UINT64_MAX is 18446744073709551615, whose remainder by 1000 is 615. Turning it into a signed
  // number before the remainder would give -1 and a wait shorter than the backoff.
  EXPECT_EQ(reconnect_wait(milliseconds(1000), milliseconds(1000), UINT64_MAX).count(), 1615);
  // A bound of 0 means no jitter and needs its own path, because a remainder by zero is undefined.
  EXPECT_EQ(reconnect_wait(milliseconds(5), milliseconds(0), 12345).count(), 5);
}

}  // namespace
}  // namespace tavrel::realtime
