// The packed interface files as the web view is served them: paths, types, the page policy.
#include "shell/serve_asset.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "asset_checks.hpp"
#include "shell/app_settings.hpp"
#include "shell/asset_table.hpp"
#include "turkish_locale.hpp"

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;
using test::count;
using test::read_file;
using test::sha256_source;

// The path is appended to kOrigin as it stands: "" asks for the bare origin, and any other path
// must bring its own leading slash.
AssetResponse serve(std::string_view path) {
  return serve_asset(std::string(kOrigin) + std::string(path), packed_assets(), kOrigin,
                     kSecurityPolicy);
}

// A path that names no packed file still answers 200 with the page, so served_key, not the status,
// tells a hit from the fallback. The policy column is true just where the page itself is served.
TEST(ServeAsset, PathTable) {
  struct Case {
    std::string path;
    std::string key;
    std::string type;
    bool policy;
  };
  // Query, fragment and a trailing slash are cut and escapes decoded, so "/app%2ejs" finds
  // "/app.js". "." and empty segments drop out ("/.//app.js"), but ".." is not resolved:
  // "/a/../app.js" gets the page, not the script. Case counts, so "/App.js" is unknown.
  const Case cases[] = {
      {"", "/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/index", "/index.html", "text/html", true},
      {"/app.js?x", "/app.js", "text/javascript", false},
      {"/app.js#f", "/app.js", "text/javascript", false},
      {"/app.js/", "/app.js", "text/javascript", false},
      {"/app%2ejs", "/app.js", "text/javascript", false},
      {"/style.css", "/style.css", "text/css", false},
      {"/strings.json", "/strings.json", "application/json", false},
      {"/icon.png", "/icon.png", "image/png", false},
      {"/nope.png", "/index.html", "text/html", true},
      {"/nope.json", "/index.html", "text/html", true},
      {"/App.js", "/index.html", "text/html", true},
      {"/a/../app.js", "/index.html", "text/html", true},
      {"/.//app.js", "/app.js", "text/javascript", false},
      {"/sub\\..\\icon.png", "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    AssetResponse r = serve(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.served_key, c.key);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kOrigin);
    // An absent header reads as an empty string, so this compares "has a policy" with the expected
    // flag.
    EXPECT_EQ(!r.header("Content-Security-Policy").empty(), c.policy);
  }
  // A URL under another origin names nothing and gets the page.
  EXPECT_EQ(serve_asset("https://evil.example/app.js", packed_assets(), kOrigin, kSecurityPolicy)
                .served_key,
            "/index.html");
}

// The hash is worked out from the body as served. A policy hash taken from other bytes, such as an
// older app.js, fails here.
TEST(ServeAsset, PagePolicyHoldsTheHashOfTheServedScript) {
  const std::string script = serve("/app.js").body;
  const std::string policy = serve("/").header("Content-Security-Policy");
  const std::string hash = sha256_source(script);
  EXPECT_EQ(policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' " +
                hash);
  // These two separate a hash that is misplaced (not right behind 'self') from one that is listed
  // twice.
  EXPECT_EQ(count(policy, "'self' " + hash), 1u);
  EXPECT_EQ(count(policy, hash), 1u);
}

// The source folder is the reference for both ways in: the table's own lookup and the full serving
// path.
TEST(ServeAsset, EveryStreamUnpacksToItsFile) {
  const fs::path ui = TAVREL_UI_DIR;
  for (const char* name : {"index.html", "app.js", "style.css", "strings.json", "icon.png"}) {
    const std::string key = std::string("/") + name;
    SCOPED_TRACE(key);
    auto bytes = packed_assets().get(key);
    // Must stop the test on failure, since the optional is dereferenced next.
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, read_file(ui / name));
    EXPECT_EQ(serve(key).body, read_file(ui / name));
  }
  EXPECT_EQ(packed_assets().files().size(), 5u);
  // A stream cut short, or followed by junk, counts as absent.
  const auto stream = packed_assets().files().at("/app.js");
  // Dropping just the last byte is the smallest cut, and the single zero added below the smallest
  // surplus; both must be noticed.
  EXPECT_FALSE(brotli_decode(stream.first(stream.size() - 1)).has_value());
  std::vector<unsigned char> longer(stream.begin(), stream.end());
  longer.push_back(0);
  EXPECT_FALSE(brotli_decode(longer).has_value());
}

// "/x" is not in the table, so the request falls back to "/index.html", whose three junk bytes do
// not unpack. With no page left to give, the answer is 500 in plain text, without a page policy.
TEST(ServeAsset, DamagedTableGivesAPlainError) {
  static const unsigned char junk[] = {1, 2, 3};
  AssetTable damaged({{"/index.html", junk}}, {}, {});
  AssetResponse r = serve_asset("tavrel://app/x", damaged, kOrigin, kSecurityPolicy);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_TRUE(r.header("Content-Security-Policy").empty());
  // The message names the path that was asked for, not the page that failed to unpack.
  EXPECT_NE(r.body.find("/x"), std::string::npos);
}

// Hashes join the directive of their kind in list order: A and C go to script-src, B to style-src.
// The input has no style-src, so one is added at the end, starting from 'self'. Blanks and the
// empty directive in ";;" vanish.
TEST(ServeAsset, PolicyMerging) {
  const std::vector<PolicyHash> hashes = {{HashKind::Script, "'sha256-A'"},
                                          {HashKind::Style, "'sha256-B'"},
                                          {HashKind::Script, "'sha256-C'"}};
  // A later directive replaces an earlier one; a missing one is created; 'self' is not doubled.
  EXPECT_EQ(
      page_policy(" default-src 'none' ;; script-src x; script-src 'self' ;img-src data:", hashes),
      "default-src 'none'; script-src 'self' 'sha256-A' 'sha256-C'; img-src data:; "
      "style-src 'self' 'sha256-B'");
  EXPECT_EQ(page_policy("style-src 'unsafe-inline'", {}), "style-src 'unsafe-inline'");
}

// Content is looked at before the extension, so markup under "/x.js" is still HTML. A tag name
// must end where it matches: "<htmlx>" is no markup and the extension decides.
TEST(ServeAsset, ContentTypeAndText) {
  EXPECT_EQ(content_type_for("  <!doctype html><p>", "/x.js"), "text/html");
  EXPECT_EQ(content_type_for("<html>", "/x.css"), "text/html");
  EXPECT_EQ(content_type_for("<htmlx>", "/x.css"), "text/css");
  EXPECT_EQ(content_type_for("{}", "/a.b/x"), "text/html");
  EXPECT_EQ(content_type_for("{}", "/x.JSON"), "text/html");
  EXPECT_EQ(content_type_for("%PDF-1.7", "/x.js"), "application/pdf");
  // C3 lacks its continuation byte and becomes one U+FFFD, while "(" survives. ED A0 80 would
  // encode a surrogate, so each of its bytes is replaced. The cut-off F0 9F 98 gives a single one.
  // The literals are split because a following "c" would be read as part of the hex escape.
  EXPECT_EQ(utf8_lossy("a\xC3(b\xED\xA0\x80"
                       "c\xF0\x9F\x98"),
            "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "c\xEF\xBF\xBD");
  EXPECT_EQ(request_key("tavrel://app/%E2%82", kOrigin), "/\xEF\xBF\xBD");
}

// A Turkish desktop's locale folds no 'I' or 'i': markup is still recognised in either case.
TEST(ServeAsset, SniffingUnderATurkishLocale) {
  // Without the locale in force the loop would pass and prove nothing, so a missing one fails the
  // test.
  tavrel::test::TurkishLocale turkish;
  ASSERT_TRUE(turkish.active()) << "localedef could not build tr_TR.UTF-8 (package locales)";
  for (const char* markup : {"<title>x", "<TITLE>x", "<iframe src=x>", "<SCRIPT>", "<div>"}) {
    EXPECT_EQ(content_type_for(markup, "/x.css"), "text/html") << markup;
  }
}

}  // namespace
}  // namespace tavrel::shell
