// allowed_origins entries as Chromium's URLPattern and manifest parser take
// them, each case as the browser test's table found Chromium to answer.
#include "tools/install_host/chromium/origin.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::install_host::chromium {
namespace {

constexpr const char* ID = "klpmhmgilfkbahnckmacclnnkaafkhgi";

// Catches: an origin that Chromium matches to the extension refused (so a
// good manifest checks red), one it refuses or matches to none taken (so a
// broken one checks green), or the reason lost.
TEST(ParseOrigin, TakesRefusesAndMatchesAsChromiumDoes) {
  const std::string id = ID;
  const struct {
    std::string pattern;
    std::string id;       // the extension it matches
    std::string problem;  // a part of why the manifest fails, "" for none
    std::string no_match; // a part of why it matches none, "" for none
  } CASES[] = {
      {"chrome-extension://" + id + "/", id, "", ""},
      {"chrome-extension://" + id + "./", id, "", ""},                 // a trailing dot trimmed
      {"chrome-extension://%6B" + id.substr(1) + "/", id, "", ""},     // an escaped letter decoded
      {"chrome-extension://" + id + ":*/x/*", id, "", ""},             // any port, any path
      {"chrome-extension://" + std::string("KLPMHMGILFKBAHNCKMACCLNNKAAFKHGI") + "/", id, "", ""},  // host case folded
      {"<all_urls>", "", "too broad", ""},
      {"chrome-extension//" + id + "/", "", "no scheme separator", ""},
      {"CHROME-EXTENSION://" + id + "/", "", "scheme 'CHROME-EXTENSION'", ""},
      {"https://" + id + "/", "", "scheme 'https'", ""},
      {"chrome-extension:" + id + "/", "", "':' alone", ""},
      {"chrome-extension://", "", "no host", ""},
      {"chrome-extension:///", "", "no host", ""},
      {"chrome-extension://" + id, "", "trailing slash", ""},
      {"chrome-extension://" + id + ":80/", "", "the port '80'", ""},
      {"chrome-extension://" + id + ":/", "", "the port ''", ""},
      {"chrome-extension://*/", "", "wildcard host", ""},
      {"chrome-extension://*." + id + "/", "", "wildcard host", ""},
      {"chrome-extension://a*b/", "", "'*' inside its host", ""},
      {"chrome-extension://" + id + "%2F/", "", "character no host may hold", ""},
      {"chrome-extension://1.2.3.256/", "", "IPv4 address and is not one", ""},
      {"chrome-extension://[::1/", "", "invalid host", ""},
      {"chrome-extension://[::1]/", "", "", "IPv6"},
      {"chrome-extension://1.2.3.4/", "", "", "no extension ID"},
      {"chrome-extension://0x7f.1/", "", "", "no extension ID"},
      {"*://" + id + "/", "", "", "stands for http and https"},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnopa/", "", "", "no extension ID"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.pattern);
    const Origin o = parse_origin(c.pattern);
    EXPECT_EQ(o.id, c.id);
    if (c.problem.empty())
      EXPECT_EQ(o.problem, "");
    else
      EXPECT_NE(o.problem.find(c.problem), std::string::npos) << o.problem;
    if (c.no_match.empty())
      EXPECT_EQ(o.no_match, "");
    else
      EXPECT_NE(o.no_match.find(c.no_match), std::string::npos) << o.no_match;
  }
}

}  // namespace
}  // namespace tolvane::install_host::chromium
