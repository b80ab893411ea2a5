// The web view's requests, mapped onto the embedded interface files: whatever URL is asked
// for, the answer comes from the table (never from a path outside it), and only a page
// carries the policy header.

#include <string>

#include "fuzz_check.hpp"
#include "shell/app_settings.hpp"
#include "shell/asset_table.hpp"
#include "shell/serve_asset.hpp"

using tavrel::test::fuzz_require;
namespace shell = tavrel::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view tail = tavrel::test::fuzz_text(data, size);
  const shell::AssetTable& table = shell::packed_assets();

  // As the web view asks (under the origin), and as a foreign URL would arrive.
  for (const std::string& url :
       {std::string(shell::kOrigin) + std::string(tail), std::string(tail)}) {
    const std::string key = shell::request_key(url, shell::kOrigin);
    fuzz_require(key.starts_with("/"), "a key starts with a slash");
    fuzz_require(key.find('\\') == std::string::npos, "a backslash only separates segments");
    fuzz_require(key.find("//") == std::string::npos, "no empty segment stays");
    fuzz_require(key.find("/./") == std::string::npos && !key.ends_with("/."),
                 "no single-dot segment stays");

    const shell::AssetResponse answer =
        shell::serve_asset(url, table, shell::kOrigin, shell::kSecurityPolicy);
    fuzz_require(answer.status == 200, "the table always holds the page");
    fuzz_require(table.files().contains(answer.served_key), "the answer is a file of the table");
    fuzz_require(answer.header("Access-Control-Allow-Origin") == shell::kOrigin,
                 "every answer names the origin");
    fuzz_require(
        answer.served_key.ends_with(".html") == !answer.header("Content-Security-Policy").empty(),
        "a page, and only a page, carries the policy");
    fuzz_require(!answer.header("Content-Type").empty(), "every answer has a content type");
  }
  return 0;
}
