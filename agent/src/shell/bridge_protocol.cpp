/*
 * Checks what a page sends to native code and builds the text that goes back, keeping no state
 * between calls. The token from new_bridge_token goes into the injected script, is read out of a
 * message by read_bridge_message and is compared by refuse_call. Replies leave as JSON, events as
 * script text.
 */
#include "shell/bridge_protocol.hpp"

#include <openssl/rand.h>

#include "common/hex.hpp"

namespace tavrel::shell {

Result<BridgeMessage, std::string> read_bridge_message(std::string_view json_text) {
  json::Json value = json::parse_or_null(json_text);
  if (!value.is_object()) return Failure<std::string>{"malformed bridge message"};
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string())
    return Failure<std::string>{"malformed bridge message"};
  BridgeMessage m;
  m.cmd = cmd->get<std::string>();
  if (auto args = value.find("args"); args != value.end()) m.args = *args;
  // A missing or non-string token is no parse error: it stays empty, and refuse_call then turns
  // the message down.
  if (auto token = value.find("token"); token != value.end() && token->is_string()) {
    m.token = token->get<std::string>();
  }
  return m;
}

bool is_own_origin(std::string_view uri, std::string_view origin) {
  if (uri.substr(0, origin.size()) != origin) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::optional<std::string> refuse_call(const BridgeMessage& message, std::string_view page_uri,
                                       std::string_view origin, std::string_view token) {
  // An empty expected token matches nothing, so a failed new_bridge_token, which returns an empty
  // string, leaves every call refused.
  const bool prepared = !token.empty() && message.token == token;
  const bool shell_service = message.cmd.rfind("plugin:", 0) == 0;
  if (!prepared || !is_own_origin(page_uri, origin) || shell_service) {
    return "Command " + message.cmd + " not allowed by ACL";
  }
  return std::nullopt;
}

std::string not_found_text(std::string_view cmd) {
  return "Command " + std::string(cmd) + " not found";
}

std::string reply_envelope(const CommandOutcome& outcome) {
  json::OrderedJson envelope = json::OrderedJson::object();
  if (outcome) {
    envelope["ok"] = outcome.value();
  } else {
    envelope["err"] = outcome.error();
  }
  return json::write(envelope);
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  std::string payload;
  payload.reserve(payload_json.size());
  for (std::size_t i = 0; i < payload_json.size(); ++i) {
    // Near the end substr yields fewer than three bytes and cannot match; after a match, i += 2
    // and the loop's own step pass the whole separator.
    if (payload_json.substr(i, 3) == "\xE2\x80\xA8") {
      payload += "\\u2028";
      i += 2;
    } else if (payload_json.substr(i, 3) == "\xE2\x80\xA9") {
      payload += "\\u2029";
      i += 2;
    } else {
      payload += payload_json[i];
    }
  }
  // The event name is quoted here, but the payload is inserted unquoted, so it must already be
  // complete JSON.
  return "window.__tavrel_emit(" + json::write(json::Json(std::string(event))) + ", " + payload +
         ");";
}

std::string bridge_user_script(std::string_view bridge_source, std::string_view token) {
  // The token lives only in this closure: the bridge adds it to each message, and a document
  // that the bridge was not injected into cannot know it.
  return "((__tavrelToken) => {\n" + std::string(bridge_source) + "\n})(" +
         json::write(json::Json(std::string(token))) + ");\n";
}

std::string new_bridge_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return to_hex(bytes);
}

}  // namespace tavrel::shell
