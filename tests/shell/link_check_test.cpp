// Which download links the window opens in the browser.
#include "release/link_check.hpp"

#include <gtest/gtest.h>

#include "turkish_locale.hpp"

namespace tavrel::release {
namespace {

TEST(LinkCheck, Table) {
  // A link on the first host must also lie under this owner's and repository's releases path; one
  // on the last host passes with a path and query or with none.
  const LinkRules rules{"github.com", "morvandel", "tavrel-agent", "app.tavrel.com"};
  struct Case {
    const char* url;
    bool allowed;
  };
  // Most refused rows change one part of an accepted link: port 443 is the https default and
  // passes, 8443 does not; "/releasesx/" shows that the folder name must match whole, and "%2e%2E"
  // is ".." in escaped form.
  const Case cases[] = {
      {"https://github.com/morvandel/tavrel-agent/releases/download/v0.3.0/tavrel.deb", true},
      {"https://GitHub.COM/morvandel/tavrel-agent/releases/tag/v0.3.0", true},
      {"HTTPS://github.com:443/morvandel/tavrel-agent/releases/", true},
      {"https://app.tavrel.com/download?os=linux", true},
      {"https://app.tavrel.com", true},
      {"http://github.com/morvandel/tavrel-agent/releases/x", false},
      {"https://github.com:8443/morvandel/tavrel-agent/releases/x", false},
      {"https://user@github.com/morvandel/tavrel-agent/releases/x", false},
      {"https://user:pw@app.tavrel.com/", false},
      {"https://github.com/morvandel/tavrel-agent/releases/../../evil/x", false},
      {"https://github.com/morvandel/tavrel-agent/releases/%2e%2E/x", false},
      {"https://github.com/morvandel/tavrel-agent/tags", false},
      {"https://github.com/morvandel/tavrel-agent/releasesx/", false},
      {"https://github.com/other/tavrel-agent/releases/x", false},
      {"https://evil.com/morvandel/tavrel-agent/releases/x", false},
      {"https://app.tavrel.com.evil.com/", false},
      {"https://github.com@evil.com/morvandel/tavrel-agent/releases/", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
      {"https:/\\evil.com/", false},
  };
  for (const auto& c : cases) {
    // A failed row does not end the loop, so one run names every link judged wrongly.
    EXPECT_EQ(is_allowed_download_link(c.url, rules), c.allowed) << c.url;
  }
}

// Host and scheme fold alike on a Turkish desktop, whose locale folds no 'I' or 'i'.
TEST(LinkCheck, UpperCaseLinksUnderATurkishLocale) {
  test::TurkishLocale turkish;
  // Stops here without the locale, since the checks below would then pass without testing Turkish
  // folding.
  ASSERT_TRUE(turkish.active()) << "localedef could not build tr_TR.UTF-8 (package locales)";
  const LinkRules rules{"github.com", "morvandel", "tavrel-agent", "app.tavrel.com"};
  // The 'I' in GITHUB is the letter at stake: a fold that follows the locale would give
  // "gIthub.com", which does not equal the rule's host.
  EXPECT_TRUE(is_allowed_download_link(
      "HTTPS://GITHUB.COM/morvandel/tavrel-agent/releases/download/v0.3.0/tavrel.deb", rules));
  EXPECT_TRUE(is_allowed_download_link("https://APP.TAVREL.COM/download?os=linux", rules));
}

}  // namespace
}  // namespace tavrel::release
