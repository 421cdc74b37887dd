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

// `levels` nested objects, each the value of "d" in the one around it, with
// `inner` innermost.
std::string nested_objects(int levels, const std::string& inner = "{}") {
  std::string text;
  for (int i = 1; i < levels; ++i)
    text += "{\"d\":";
  text += inner;
  text.append(static_cast<size_t>(levels - 1), '}');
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
      {nested_objects(199), true},
      {nested_objects(200), false},
      {nested(100000), false},                       // far past its limit, as the browser test's 200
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
      {nested(100000), true},                        // nor any of its own
      {nested_objects(100000), true},
      {nested_objects(100000, R"({"a": 1,})"), false},  // a fault at the bottom of it
      {std::string(100000, '['), false},             // never closed
      {nested_objects(100000, "[}"), false},         // closed by the wrong bracket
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

// Catches: a value other than the one JSON.parse gives: a key given twice
// keeping the first value, a lone surrogate or raw 0xFF not as JavaScript
// holds it.
TEST(ReadAsJavascript, GivesTheValuesJsonParseGives) {
  std::string why;
  std::optional<nlohmann::ordered_json> v =
      read_as_javascript(R"({"a": "\ud800", "n": 1e400, "a": "x\ud83d\ude00"})", &why);
  ASSERT_TRUE(v) << why;
  EXPECT_EQ((*v)["a"], "x\xF0\x9F\x98\x80");
  EXPECT_TRUE(std::isinf((*v)["n"].get<double>()));
  v = read_as_javascript("[\"\\ud800\", \"\xFF\"]", &why);
  ASSERT_TRUE(v) << why;
  EXPECT_EQ((*v)[0], "\xED\xA0\x80");  // U+D800 in its three bytes, as a JavaScript string holds it
  EXPECT_EQ((*v)[1], "\xEF\xBF\xBD");
  EXPECT_FALSE(read_as_javascript("// no\n{}", &why));
}

// Catches: a prediction that shows the host's bytes, or a JSON reader's
// idea of them, where the extension's script holds something else: 1e400
// (Infinity there, not null), keys sorted or in the order written where
// JavaScript lists array indices first, the first of a key given twice,
// numbers written as C writes them (1e+20, 5.0, -0), strings not quoted as
// JSON.stringify quotes them. Each expected text is what Node's JSON.parse
// then JSON.stringify gave, Infinity put back.
TEST(JavascriptText, WritesWhatTheExtensionHolds) {
  const struct {
    std::string body, held;
  } CASES[] = {
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {R"({"n": [1e400, 1]})", R"({"n":[Infinity,1]})"},
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      {R"({"b":0,"10":1,"2":2,"01":3,"4294967295":4,"4294967294":5,"-1":6,"1.5":7})",
       R"({"2":2,"10":1,"4294967294":5,"b":0,"01":3,"4294967295":4,"-1":6,"1.5":7})"},
      {R"({"a": {"b": [1, {"c": 1e400}]}, "1": null})", R"({"1":null,"a":{"b":[1,{"c":Infinity}]}})"},
      {"[1.0, -0, 1e21, 1e20, 123456789012345680000, 0.000001, 1e-7, 123e-20, 0.1, 1.5e300, 5e-324, 2.5, "
       "1.7976931348623157e308, 100, 0.30000000000000004]",
       "[1,0,1e+21,100000000000000000000,123456789012345680000,0.000001,1e-7,1.23e-18,0.1,1.5e+300,5e-324,2.5,"
       "1.7976931348623157e+308,100,0.30000000000000004]"},
      {R"("\u0001\"\\\/\b\t\n\f\r\u001f\u007f")", "\"\\u0001\\\"\\\\/\\b\\t\\n\\f\\r\\u001f\x7f\""},
      {R"(["\ud800x", "\udfff", "\ud83d\ude00", "\ud83d\u0041", "\udc00\ud800"])",
       "[\"\\ud800x\",\"\\udfff\",\"\xF0\x9F\x98\x80\",\"\\ud83dA\",\"\\udc00\\ud800\"]"},
      {"[\"\xFF\xC3\xA9\"]", "[\"\xEF\xBF\xBD\xC3\xA9\"]"},
      {R"( { "ok" : true , "pid" : null, "v": [ ] , "o": { } } )", R"({"ok":true,"pid":null,"v":[],"o":{}})"},
  };
  for (const auto& c : CASES) {
    std::string why;
    const std::optional<nlohmann::ordered_json> v = read_as_javascript(c.body, &why);
    ASSERT_TRUE(v) << c.body << ": " << why;
    EXPECT_EQ(javascript_text(*v), c.held) << c.body;
  }
}

// Catches: a reader or writer whose recursion the text bounds, so that a
// manifest or reply nested as deep as JSON.parse reads crashes the check
// (100,000 levels overflow a recursive reader's stack).
TEST(JavascriptText, ReadsAndWritesAnyDepth) {
  for (const std::string& text : {nested(100000), nested_objects(100000, "[1e400]")}) {
    std::string why;
    const std::optional<nlohmann::ordered_json> v = read_as_javascript(text, &why);
    ASSERT_TRUE(v) << why;
    std::string held = text;
    if (const size_t at = held.find("1e400"); at != std::string::npos)
      held.replace(at, 5, "Infinity");
    EXPECT_EQ(javascript_text(*v), held);
  }
}

// Catches: a predicted reply shown with the raw bytes the extension never sees.
TEST(DecodedUtf8, PutsUFffdForEachByteThatIsNotUtf8) {
  EXPECT_EQ(decoded_utf8("{\"a\": \"\xC3\xA9\"}"), "{\"a\": \"\xC3\xA9\"}");
  EXPECT_EQ(decoded_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decoded_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate's bytes
}

}  // namespace
}  // namespace tolvane::install_host
