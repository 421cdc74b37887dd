#include "messaging/reply.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Catches: any byte of the writer's text that differs from what the extension
// is promised: escapes, hex case, surrogates, the solidus, stray bytes.
TEST(AppendJsonString, EscapesToPureAscii) {
  const struct {
    std::string in;
    std::string out;
  } CASES[] = {
      {"plain /path/x", R"("plain /path/x")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"caf\xC3\xA9", R"("caf\u00e9")"},
      {"\xE2\x82\xAC", R"("\u20ac")"},
      {"\xEF\xBF\xBF", R"("\uffff")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
      {"x\xE9y", R"("x\udce9y")"},           // a stray byte survives as a lone surrogate
      {"\xE2\x82", R"("\udce2\udc82")"},     // a sequence cut short
      {"\xED\xA0\x80", R"("\udced\udca0\udc80")"},
      // Overlong forms of '/' and of U+20AC: bytes, never the character they spell.
      {"\xC0\xAF", R"("\udcc0\udcaf")"},
      {"\xE0\x80\xAF", R"("\udce0\udc80\udcaf")"},
      {"\xF0\x82\x82\xAC", R"("\udcf0\udc82\udc82\udcac")"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Catches: members out of order, or white space other than one blank after
// each colon and comma.
TEST(ReplyJson, KeepsOrderAndSpacing) {
  Reply reply{{{"ok", boolean(false)},
               {"error", text("/h\xC3\xA9re/tolvane-server: No such file or directory")},
               {"pid", integer(812)},
               {"running", boolean(true)},
               {"x", null()}}};
  EXPECT_EQ(reply_json(reply),
            R"({"ok": false, "error": "/h\u00e9re/tolvane-server: No such file or directory", )"
            R"("pid": 812, "running": true, "x": null})");
  EXPECT_EQ(reply_json(Reply{}), "{}");
}

}  // namespace
}  // namespace tolvane
