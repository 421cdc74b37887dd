// The two JSON dialects that --check judges by, each case as the browser
// answered it in the browser test's table: Chromium's manifest reader and the
// extension's JSON.parse.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tools/install_host/json_rules.h"

namespace tolvane::install_host {
namespace {

// `levels` nested lists; inside an object, as one of its values, with `in_object`.
std::string nested(int levels, bool in_object = false) {
  std::string text = in_object ? "{\"d\": " : "";
  text.append(static_cast<size_t>(levels), '[');
  text.append(static_cast<size_t>(levels), ']');
  if (in_object)
    text += '}';
  return text;
}

// Catches: a reader that follows the RFC or nlohmann's rules where
// Chromium's differ, a depth limit off by one, a number or text let through
// that Chromium refuses.
TEST(ReadAsChromium, TakesWhatChromiumTakesAndNothingElse) {
  const struct {
    std::string text;
    bool taken;
  } CASES[] = {
      {R"({"a": 1})", true},
      {"// a comment\n{/* here */ \"a\": 1}", true},
      {"\xEF\xBB\xBF{}", true},                      // a byte-order mark first
      {"{\"a\": \"two\nlines\r\"}", true},           // raw CR and LF in a text
      {R"({"a": "\x41"})", true},                    // \xNN
      {R"({"a": 1, "a": 2})", true},                 // a key twice
      {nested(198, true), true},                     // 199 levels
      {nested(199, true), false},                    // 200 levels
      {R"({"a": 1,})", false},                       // a trailing comma
      {"{\"a\": \"a\ttab\"}", false},                // a raw tab
      {R"({"a": "\v"})", false},
      {R"({"a": "\ud800"})", false},                 // a lone surrogate
      {R"({"a": "\ud83d\ude00"})", true},            // a pair
      {"{\"a\": \"\xFF\"}", false},                  // not UTF-8
      {"{\"a\": \"\xED\xA0\x80\"}", false},          // a surrogate in UTF-8
      {R"({"a": 1e400})", false},                    // not a finite double
      {R"({"a": 1e308})", true},
      {R"({"a": 01})", false},
      {"{\"a\": 1} x", false},
      {"/* never ends {}", false},
      {"", false},
  };
  for (const auto& c : CASES) {
    std::string why;
    EXPECT_EQ(read_as_chromium(c.text, &why).has_value(), c.taken) << c.text.substr(0, 60) << ": " << why;
    if (!c.taken) {
      EXPECT_FALSE(why.empty()) << c.text.substr(0, 60);
    }
  }
}

TEST(ReadAsChromium, ReadsTheValuesItTakes) {
  std::string why;
  auto value = read_as_chromium(R"({"a": "\x41\u00e9", "a": "last", "n": [1, -2.5, true, null]})", &why);
  ASSERT_TRUE(value) << why;
  EXPECT_EQ((*value)["a"], "last");
  EXPECT_EQ((*value)["n"][0], 1);
  EXPECT_EQ((*value)["n"][1], -2.5);
  EXPECT_EQ((*value)["n"][2], true);
  EXPECT_TRUE((*value)["n"][3].is_null());
  value = read_as_chromium(R"({"a": "\x41\u00e9\ud83d\ude00"})", &why);
  ASSERT_TRUE(value) << why;
  EXPECT_EQ((*value)["a"], "A\xC3\xA9\xF0\x9F\x98\x80");
}

// Catches: a reply judged by the launcher's own strict reader rather than by
// what JSON.parse takes once the bytes are decoded with U+FFFD.
TEST(ParsesAsJavascript, FollowsJsonParse) {
  const struct {
    std::string body;
    bool parses;
  } CASES[] = {
      {"{}", true},
      {" {\"ok\": true}\r\n", true},
      {"\xEF\xBB\xBF{}", false},                     // U+FEFF is no JSON white space
      {std::string("{}\0", 3), false},               // a trailing NUL
      {"\"\xFF\"", true},                            // U+FFFD inside a text
      {"\xFF", false},                               // and outside one
      {R"("\ud800")", true},                         // a lone surrogate escape
      {"1e400", true},                               // Infinity
      {nested(301), true},                           // no depth limit of Chromium's
      {"// no\n{}", false},
      {R"({"a": 1,})", false},
      {R"("\x41")", false},
      {"\"a\nb\"", false},                           // a raw control character
      {"", false},
  };
  for (const auto& c : CASES) {
    std::string why;
    EXPECT_EQ(parses_as_javascript(c.body, &why), c.parses) << c.body.substr(0, 60) << ": " << why;
  }
}

// Catches: a Firefox manifest that JSON.parse reads, and this check could
// not, judged "not known"; a value other than the one JSON.parse gives.
TEST(ReadAsJavascript, GivesTheValuesJsonParseGives) {
  std::string why;
  std::optional<nlohmann::json> v = read_as_javascript(R"({"a": "\ud800", "n": 1e400, "a": "x\ud83d\ude00"})", &why);
  ASSERT_TRUE(v) << why;
  EXPECT_EQ((*v)["a"], "x\xF0\x9F\x98\x80");
  EXPECT_TRUE(std::isinf((*v)["n"].get<double>()));
  v = read_as_javascript("[\"\\ud800\", \"\xFF\"]", &why);
  ASSERT_TRUE(v) << why;
  EXPECT_EQ((*v)[0], "\xEF\xBF\xBD");
  EXPECT_EQ((*v)[1], "\xEF\xBF\xBD");
  EXPECT_FALSE(read_as_javascript("// no\n{}", &why));
}

// Catches: a predicted reply shown with the raw bytes the extension never sees.
TEST(DecodedUtf8, PutsUFffdForEachByteThatIsNotUtf8) {
  EXPECT_EQ(decoded_utf8("{\"a\": \"\xC3\xA9\"}"), "{\"a\": \"\xC3\xA9\"}");
  EXPECT_EQ(decoded_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decoded_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate's bytes
}

// Catches: a reader whose recursion the text bounds, so that a deep enough
// manifest or reply crashes the check instead of being "not known".
TEST(ParsesAsJavascript, FollowsNestingToItsBoundAndNoFurther) {
  std::string why;
  bool beyond = false;
  EXPECT_TRUE(parses_as_javascript(nested(JAVASCRIPT_DEPTH_READ), &why, &beyond)) << why;
  EXPECT_FALSE(beyond);
  EXPECT_FALSE(parses_as_javascript(nested(100000), &why, &beyond));
  EXPECT_TRUE(beyond);
  beyond = false;
  EXPECT_FALSE(parses_as_javascript("[[1,]]", &why, &beyond));
  EXPECT_FALSE(beyond);
}

}  // namespace
}  // namespace tolvane::install_host
