// The bridge between the page and the shell: who may call, messages, replies and events.
#include "shell/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell/app_settings.hpp"
#include "shell/asset_table.hpp"

namespace tavrel::shell {
namespace {

TEST(BridgeProtocol, WhoMayCall) {
  const std::string token = new_bridge_token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token, new_bridge_token());
  // One character changed, whatever the random token starts with.
  const std::string near_miss = (token[0] == '0' ? "1" : "0") + token.substr(1);
  struct Case {
    std::string cmd;
    std::string sent_token;
    std::string page;
    bool allowed;
  };
  const Case cases[] = {
      {"get_state", token, "tavrel://app/", true},
      {"foo", token, "tavrel://app", true},  // unknown names go on to the dispatcher
      {"get_state", "", "tavrel://app/", false},
      {"get_state", near_miss, "tavrel://app/", false},
      {"get_state", token, "http://127.0.0.1:8000/", false},
      {"get_state", token, "tavrel://app.evil/", false},
      {"get_state", token, "tavrel://appx", false},
      {"plugin:window|set_size", token, "tavrel://app/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.page);
    // The arguments are left out, since the decision rests on the command, token and page.
    auto refusal = refuse_call({c.cmd, std::nullopt, c.sent_token}, c.page, kOrigin, token);
    EXPECT_EQ(!refusal.has_value(), c.allowed);
    if (refusal) {
      EXPECT_EQ(*refusal, "Command " + c.cmd + " not allowed by ACL");
    }
  }
  // No token at all (random source failed): nothing passes.
  EXPECT_TRUE(
      refuse_call({"get_state", std::nullopt, ""}, "tavrel://app/", kOrigin, "").has_value());
}

TEST(BridgeProtocol, MessagesRepliesAndEvents) {
  auto m = read_bridge_message(R"({"cmd":"unpair","args":{"computerId":"c1"},"token":"t"})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->cmd, "unpair");
  EXPECT_EQ(m->args->at("computerId"), "c1");
  EXPECT_EQ(m->token, "t");
  // This message has no token either and still reads: rejecting a missing token is the work of
  // refuse_call, not of the reader.
  EXPECT_FALSE(read_bridge_message(R"({"cmd":"quit"})")->args.has_value());
  for (const char* bad : {"", "null", "[]", R"({"cmd":1})", R"({"args":{}})"}) {
    EXPECT_FALSE(read_bridge_message(bad).ok()) << bad;
  }

  // A default JSON value is null, so a command without a result still answers with an "ok" key.
  EXPECT_EQ(reply_envelope(CommandOutcome(json::OrderedJson())), R"({"ok":null})");
  EXPECT_EQ(reply_envelope(Failure<std::string>{"Kod \"yanlış\""}), R"({"err":"Kod \"yanlış\""})");
  EXPECT_EQ(not_found_text("foo"), "Command foo not found");

  // U+2028 and U+2029 may stand bare in JSON, but older JavaScript engines take them as line ends
  // inside a string, so they are escaped in the script.
  EXPECT_EQ(emit_script("state", "{\"a\":\"x\xE2\x80\xA8y\xE2\x80\xA9</script>\"}"),
            "window.__tavrel_emit(\"state\", {\"a\":\"x\\u2028y\\u2029</script>\"});");
  // The token is passed as a function argument, which lets the body use it without making it a
  // global of the page.
  const std::string wrapped = bridge_user_script("BODY", "abc");
  EXPECT_EQ(wrapped, "((__tavrelToken) => {\nBODY\n})(\"abc\");\n");
  EXPECT_NE(packed_raw("bridge.js").find("__TAVREL__"), std::string_view::npos);
  // A PNG file starts with a non-ASCII byte, so the readable letters begin at offset 1.
  EXPECT_EQ(packed_raw("tray-normal.png").substr(1, 3), "PNG");
}

}  // namespace
}  // namespace tavrel::shell
