// A Chromium manifest's fields judged as NativeMessagingHostManifest::Parse
// judges them, in its order.
#include "tools/install_host/chromium/manifest_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::install_host::chromium {
namespace {

const std::string ID = "klpmhmgilfkbahnckmacclnnkaafkhgi";
const std::string ID2 = "bcdefghijklmnopabcdefghijklmnopa";

// A manifest with `fields` before the others, which then come as the
// installer writes them unless `fields` names them.
std::string manifest(const std::string& fields) {
  std::string text = "{" + fields;
  for (const auto& [key, value] : {std::pair{"name", "\"com.tolvane.launcher\""},
                                   std::pair{"description", "\"d\""}, std::pair{"path", "\"/x/tolvane-launcher\""},
                                   std::pair{"type", "\"stdio\""}})
    if (fields.find(std::string("\"") + key + "\"") == std::string::npos)
      text += std::string(text.size() > 1 ? ", " : "") + "\"" + key + "\": " + value;
  if (fields.find("\"allowed_origins\"") == std::string::npos)
    text += ", \"allowed_origins\": [\"chrome-extension://" + ID + "/\"]";
  return text + "}";
}

// Catches: a field that Chromium refuses taken (a red answer checked green),
// the first fault of several misnamed, the path lost for a fix, or an origin
// allowed twice or in another order.
TEST(ChromiumManifest, FindsTheFirstFieldChromiumRefuses) {
  const struct {
    std::string text;
    std::string problem;  // a part of the problem; "" for a manifest Chromium reads
  } CASES[] = {
      {manifest(""), ""},
      {"// the installer's\n" + manifest(""), ""},
      {"{\"name\": ", "is not JSON as Chromium reads it"},
      {"[]", "is not a JSON object"},
      {manifest("\"name\": \"com.tolvane.launcher.\""), "not a host name"},
      {manifest("\"name\": \"Com.tolvane.launcher\""), "not a host name"},
      {manifest("\"name\": \"com.tolvane.other\""), "its name is 'com.tolvane.other'"},
      {manifest("\"description\": \"\""), "description is missing or empty"},
      {manifest("\"type\": \"pkcs11\""), "its type is not \"stdio\""},
      {manifest("\"path\": 5"), "its path is missing or empty"},
      {manifest("\"allowed_origins\": {}"), "allowed_origins is missing or not a list"},
      {manifest("\"allowed_origins\": [5]"), "allowed_origins holds 5, which is not a text"},
      {manifest("\"allowed_origins\": [\"chrome-extension://*/\"]"), "wildcard"},
      // The name is judged last: a broken origin is what Chromium names first.
      {manifest("\"name\": \"com.tolvane.other\", \"allowed_origins\": [\"x\"]"), "allowed origin 'x'"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.text);
    const Manifest m = judge_manifest("/h/com.tolvane.launcher.json", c.text);
    if (c.problem.empty())
      EXPECT_EQ(m.problem, "");
    else
      EXPECT_NE(m.problem.find(c.problem), std::string::npos) << m.problem;
  }
  EXPECT_EQ(judge_manifest("/h/m.json", manifest("\"type\": \"x\"")).path, "/x/tolvane-launcher");
}

TEST(ChromiumManifest, ListsWhomItAllowsOnceInOrder) {
  const Manifest m = judge_manifest(
      "/h/m.json", manifest("\"allowed_origins\": [\"chrome-extension://" + ID2 + "/\", \"chrome-extension://" + ID +
                            "/\", \"chrome-extension://" + ID2 + "./\", \"chrome-extension://[::1]/\"]"));
  EXPECT_EQ(m.problem, "");
  EXPECT_EQ(m.origins, 4u);
  EXPECT_EQ(m.allowed, (std::vector<std::string>{ID2, ID}));
  EXPECT_NE(m.matching_none.find("'chrome-extension://[::1]/' has an IPv6 address"), std::string::npos)
      << m.matching_none;
}

TEST(ValidHostName, TakesWhatIsValidNameTakes) {
  const struct { const char* name; bool valid; } CASES[] = {
      {"com.tolvane.launcher", true}, {"a_b.c9", true}, {"", false}, {".a", false}, {"a.", false},
      {"a..b", false}, {"A.b", false}, {"a-b", false},
  };
  for (const auto& c : CASES)
    EXPECT_EQ(valid_host_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace tolvane::install_host::chromium
