/*
 * Checks the text handling around a browser sign-in that returns to a loopback address, with no
 * socket involved. request_target takes the target out of the raw request, parse_callback_target
 * decides whether it is the callback and which code it carries, and the answer functions build the
 * bytes sent back. build_authorize_url makes the address that starts the sign-in and names the
 * callback's port.
 */
#include "auth/callback.hpp"

#include <gtest/gtest.h>

#include <string>

#include "auth/provider_sign_in.hpp"

namespace tavrel::auth {
namespace {

// The words are split at white space, whatever the method or line end. With no second word, as in
// "GET" alone, the target falls back to "/".
TEST(RequestTarget, SecondWordOfTheFirstRead) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET /callback?code=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/callback?code=1"},
      {"POST /callback HTTP/1.1\r\n", "/callback"},
      {"GET", "/"},
      {"", "/"},
      {"  \r\n ", "/"},
      {"GET\t/x", "/x"},
      {"GET /a", "/a"},
      // Unicode white space separates words too (U+00A0, U+3000).
      {"GET\xC2\xA0/nbsp\xE3\x80\x80rest", "/nbsp"},
      // Invalid UTF-8 becomes U+FFFD.
      {"GET /\xFF", "/\xEF\xBF\xBD"},
  };
  for (const auto& [read, want] : cases) EXPECT_EQ(request_target(read), want) << read;
}

TEST(ParseCallbackTarget, PathsAndCodes) {
  struct Case {
    std::string target;
    bool is_callback;
    // None and empty differ: "?code=" and "?code" carry an empty code, while
    // "?error=access_denied" carries none.
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"/callback?code=abc", true, "abc"},
      {"/callback", true, std::nullopt},
      {"/callback?", true, std::nullopt},
      {"/callback?error=access_denied", true, std::nullopt},
      {"/callback?code=", true, ""},
      {"/callback?code", true, ""},
      {"/callback?code=a%2Bb+c", true, "a+b c"},
      {"/callback?state=s&code=first&code=second", true, "first"},
      {"/callback?&&code=x&", true, "x"},
      {"/callback?c%6Fde=named", true, "named"},  // names compared after decoding
      {"/callback?code=%zz%", true, "%zz%"},
      {"/callback?code=%FF", true, "\xEF\xBF\xBD"},
      {"/callback#code=frag", true, std::nullopt},
      {"/a/../callback?code=dots", true, "dots"},
      {"/./callback?code=dot", true, "dot"},
      {"/%2e%2E/callback?code=enc", true, "enc"},
      {"\\callback?code=bs", true, "bs"},
      {"/callback/", false, std::nullopt},
      {"/callback/?code=x", false, std::nullopt},
      {"/callback/.", false, std::nullopt},
      {"/Callback?code=x", false, std::nullopt},
      {"/favicon.ico", false, std::nullopt},
      {"/", false, std::nullopt},
      {"?code=x", false, std::nullopt},
      {"/callback?code=<script>", true, "<script>"},
      {"/callback?code=a\"b{c}|d", true, "a\"b{c}|d"},
      // The rest of the URL standard's reading of "http://127.0.0.1" + target.
      {":65535/callback?code=p", true, "p"},
      {":/callback?code=e", true, "e"},
      {"@evil/callback?code=u", true, "u"},
      {"x@[::1]/callback?code=v", true, "v"},
      {"5/callback?code=n", true, "n"},  // 127.0.0.15
      {"x/callback?code=d", true, "d"},  // the domain 127.0.0.1x
      {"/callback?code=c\x01", true, "c"},
      {"http://127.0.0.1:1/callback?code=abs", false, std::nullopt},
      {"http://[zz", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_callback_target(c.target);
    // Stops the test on failure, because the next lines read the result.
    ASSERT_TRUE(r) << c.target << ": " << r.error().message();
    EXPECT_EQ(r->is_callback, c.is_callback) << c.target;
    EXPECT_EQ(r->code, c.code) << c.target;
  }
  // These give an error instead of "not the callback", because the joined text is no URL at all.
  // ":99999" is above the highest port, 65535, and ".5" makes 127.0.0.1.5, an address with five
  // parts.
  const std::string no_url[] = {
      ":abc/callback?code=x", ":99999/callback?code=x", ":-1/callback",       "@/callback?code=x",
      "@[zz/callback",        "@[::g]/callback",        ".5/callback?code=x", ".256/callback",
      "%/callback",           "<x>/callback",           "\x01/callback",      "\xC3\xA9/callback"};
  for (const auto& target : no_url) EXPECT_FALSE(parse_callback_target(target)) << target;
}

TEST(CallbackAnswers, ExactBytes) {
  EXPECT_EQ(not_found_answer(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  const std::string page =
      "<html><body style='font-family:-apple-system,Segoe UI,sans-serif;text-align:center;"
      "padding-top:80px'><h2>Tavrel'ya giriş yapıldı</h2><p>Bu pencereyi kapatabilirsiniz.</p>"
      "</body></html>";
  // Content-Length counts bytes, not letters: the Turkish ş and ı take two bytes each in UTF-8, so
  // a count of characters would cut the page short.
  EXPECT_EQ(callback_page_answer(true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  EXPECT_NE(callback_page_answer(false).find("<h2>Giriş tamamlanamadı</h2></body>"),
            std::string::npos);
}

TEST(AuthorizeUrl, QueryInOrderAndNothingNormalised) {
  const std::string challenge(43, 'A');
  auto url = build_authorize_url("https://x.supabase.co", "google", 50123, challenge);
  ASSERT_TRUE(url) << url.error().message();
  // The redirect address is a query value, so its colons and slashes are escaped, while the base
  // address stays as given.
  EXPECT_EQ(*url,
            "https://x.supabase.co/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127."
            "0.0.1%3A50123%2Fcallback&code_challenge=" +
                challenge + "&code_challenge_method=s256");
  // The base is joined as it stands, so a trailing slash gives "//auth". The one-letter challenge
  // passes too: its length isn't checked here.
  auto slash = build_authorize_url("https://x.supabase.co/", "apple", 1, "c");
  ASSERT_TRUE(slash);
  EXPECT_TRUE(slash->starts_with("https://x.supabase.co//auth/v1/authorize?provider=apple&"));
  EXPECT_FALSE(build_authorize_url("", "google", 1, "c"));
  EXPECT_FALSE(build_authorize_url("not a url", "google", 1, "c"));
  // A space becomes "+", the tilde is escaped although "*-._" are not, and é is escaped as its two
  // UTF-8 bytes.
  EXPECT_EQ(form_urlencode("a b*-._~/:é"), "a+b*-._%7E%2F%3A%C3%A9");
}

}  // namespace
}  // namespace tavrel::auth
