// A Firefox manifest judged as NativeManifests.sys.mjs judges one.
#include "tools/install_host/firefox/manifest_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::install_host::firefox {
namespace {

const std::string GOOD = R"({"name": "com.tolvane.launcher", "description": "d", "path": "/x/tolvane-launcher",
  "type": "stdio", "allowed_extensions": ["a@example.org", "{8c0a6cbd-7c9a-4e5c-9a2c-0123456789ab}"]})";

// GOOD with `from` replaced by `to`.
std::string with(const std::string& from, const std::string& to) {
  std::string text = GOOD;
  return text.replace(text.find(from), from.size(), to);
}

// Catches: a manifest that Firefox passes over taken (a red answer checked
// green), or one it takes passed over; JSON.parse's dialect where Firefox
// reads with it; an add-on allowed that is not.
TEST(FirefoxManifest, PassesOverWhatFirefoxPassesOver) {
  const struct {
    std::string text;
    std::string id;
    std::string refusal;  // a part of it; "" for a manifest Firefox takes
    bool unknown;
  } CASES[] = {
      {GOOD, "", "", false},
      {GOOD, "a@example.org", "", false},
      {GOOD, "{8c0a6cbd-7c9a-4e5c-9a2c-0123456789ab}", "", false},
      {"\xEF\xBB\xBF" + GOOD, "", "", false},  // TextDecoder drops the mark
      {GOOD, "b@example.org", "does not allow the add-on b@example.org", false},
      {GOOD, "A@example.org", "it allows a@example.org, which differs in case alone", false},
      {"// a comment\n" + GOOD, "", "not JSON to JSON.parse", false},
      {with("\"d\"", "\"\xFF\""), "", "not UTF-8", false},
      {"[]", "", "not a JSON object", false},
      {with("\"type\"", "\"extra\": 1, \"type\""), "", "the member \"extra\"", false},
      {with("\"description\": \"d\", ", ""), "", "lacks name, description, path or type", false},
      {with("com.tolvane.launcher", "com..tolvane"), "", "not words joined by dots", false},
      {with("\"stdio\"", "\"socket\""), "", "neither stdio nor pkcs11", false},
      {with("\"stdio\"", "\"pkcs11\""), "", "not \"stdio\"", false},
      {with("[\"a@example.org\", ", "[\"not an id\", "), "", "no add-on ID", false},
      {with("\"allowed_extensions\": [\"a@example.org\", \"{8c0a6cbd-7c9a-4e5c-9a2c-0123456789ab}\"]",
            "\"allowed_extensions\": []"),
       "", "missing, not a list, or empty", false},
      {with("com.tolvane.launcher", "com.tolvane.other"), "", "its name is 'com.tolvane.other'", false},
      {with("/x/tolvane-launcher", "x/tolvane-launcher"), "", "is not absolute", false},
      {with("\"d\"", "\"\\ud800\""), "", "", false},                     // a lone surrogate: a text still
      {with("{\"name\"", "{\"description\": 1e400, \"name\""), "", "", false},  // the last one counts
      // Nested 100,000 levels deep, which JSON.parse reads: judged by the schema, and a
      // key given again after the deep value takes its place.
      {with("{\"name\"", "{\"x\": [" + std::string(100000, '[') + std::string(100000, ']') + "], \"name\""), "",
       "the member \"x\"", false},
      {with("{\"name\"", "{\"description\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"name\""),
       "", "", false},
      {with("{\"name\"", "{\"x\": " + std::string(100000, '[') + std::string(99999, ']') + ", \"name\""), "",
       "not JSON to JSON.parse", false},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.text.substr(0, 80) + " for " + c.id);
    nlohmann::ordered_json m;
    const Judgement j = judge_manifest(c.text, c.id, &m);
    EXPECT_EQ(j.unknown, c.unknown);
    if (c.refusal.empty())
      EXPECT_EQ(j.refusal, "");
    else
      EXPECT_NE(j.refusal.find(c.refusal), std::string::npos) << j.refusal;
  }
}

}  // namespace
}  // namespace tolvane::install_host::firefox
