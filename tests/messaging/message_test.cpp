#include "messaging/message.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

constexpr std::optional<std::string_view> NONE = std::nullopt;  // no message
constexpr std::optional<std::string_view> NO_WORD = "";         // a message without a word

struct Case {
  std::string body;
  std::optional<std::string_view> want;  // NONE, NO_WORD, or "=word"
};

std::optional<std::string_view> outcome(const std::optional<Message>& m, std::string& storage) {
  if (!m)
    return NONE;
  if (!m->command)
    return NO_WORD;
  storage = "=" + *m->command;
  return storage;
}

// Catches: a message taken where the launcher must stay silent, a word taken
// from the wrong member, and the reader's leniencies (a byte-order mark, bytes
// that are not UTF-8, comments, trailing text).
TEST(DecodeMessage, FindsTheCommandWordOrNoMessage) {
  const Case CASES[] = {
      {R"({"command": "start"})", "=start"},
      {R"({"command": "stop", "extra": [1, {"command": "start"}]})", "=stop"},
      {R"({"command": "stop", "command": "start"})", "=start"},  // the last one counts
      {R"({"command": "stop", "command": 5})", NO_WORD},
      {R"({"command": "START"})", "=START"},
      {R"({"nested": {"command": "stop"}})", NO_WORD},
      {R"({"command": null})", NO_WORD},
      {R"({"command": 1})", NO_WORD},
      {R"({"command": ["stop"]})", NO_WORD},
      {R"({"command": "st\u006fp"})", "=stop"},
      {R"({"command": "stop\u0000"})", std::string_view("=stop\0", 6)},
      {"{}", NO_WORD},
      {"{} \n", NO_WORD},
      {" \t\r\n{}", NO_WORD},
      {"false", NO_WORD},
      {"0", NO_WORD},
      {"-0.0", NO_WORD},
      {"\"\"", NO_WORD},
      {"[]", NO_WORD},
      {"true", NO_WORD},
      {"[1]", NO_WORD},
      {"\"x\"", NO_WORD},
      {"5", NO_WORD},
      {R"({"command": "caf\u00e9"})", "=caf\xC3\xA9"},
      {"{\"command\": \"caf\xC3\xA9\"}", "=caf\xC3\xA9"},
      {"null", NONE},
      {" null ", NONE},
      {"", NONE},
      {"   ", NONE},
      {"{} x", NONE},
      {"{}{}", NONE},
      {"{} /* c */", NONE},
      {"// c\n{}", NONE},
      {"{\"command\": \"stop\",}", NONE},
      {"NaN", NONE},
      {"{\"command\": 'stop'}", NONE},
      {"\xEF\xBB\xBF{}", NONE},                        // byte-order mark
      {"{\"command\": \"caf\xE9\"}", NONE},             // Latin-1, not UTF-8
      {"{\"command\": \"\xC0\xAF\"}", NONE},            // overlong
      {"{\"command\": \"\xED\xA0\x80\"}", NONE},        // encoded surrogate
      {"{\"command\": \"\xF4\x90\x80\x80\"}", NONE},    // beyond U+10FFFF
      {"{\"command\": \"a\tb\"}", NONE},                // raw control character
      {std::string("{}\0", 3), NONE},
      {std::string("{\"command\": \"stop\"}\0junk", 24), NONE},
      {"{\"command\": \"stop\"", NONE},                  // cut short
      {"\f{}", NONE},                                    // form feed is not JSON white space
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(::testing::PrintToString(c.body));
    std::string storage;
    EXPECT_EQ(outcome(decode_message(c.body), storage), c.want);
  }
}

// Catches: a document built for the whole body, which costs many times its
// size and recurses on deep nesting.
TEST(DecodeMessage, DeepNestingIsNoProblem) {
  std::string deep = "{\"command\": \"stop\", \"x\": " + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  ASSERT_TRUE(decode_message(deep));
  EXPECT_EQ(decode_message(deep)->command, "stop");
  EXPECT_FALSE(decode_message(std::string(100000, '[')));
}

}  // namespace
}  // namespace tolvane
