#include "server/pid_file.h"

#include <gtest/gtest.h>

#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;

// Catches: a PID file that names nothing safe to signal being taken for a server.
TEST(ParsePid, AcceptsOnlyAPositiveDecimalId) {
  const struct {
    std::string text;
    std::optional<pid_t> want;
  } CASES[] = {
      {" 812\n", 812}, {"+812", 812}, {"812", 812}, {"0812", 812}, {"\t\r\n\v\f9\n", 9},
      {"2147483647", 2147483647},
      {"", {}}, {"   ", {}}, {"abc", {}}, {"0", {}}, {"-0", {}}, {"-5", {}}, {"812x", {}},
      {"8 12", {}}, {"+-5", {}}, {"+", {}}, {"0x1f", {}}, {"1e3", {}}, {"8_12", {}},
      {"2147483648", {}}, {"99999999999999999999", {}}, {std::string("81\0" "2", 4), {}},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(parse_pid(c.text), c.want);
  }
}

// Catches: a written file with anything but the digits, or a stale longer id
// left behind the new one.
TEST(PidFile, WritesDigitsAloneOverAnOldFile) {
  Tree tree = make_tree();
  const std::string path = tree.pid_file().string();
  EXPECT_EQ(read_pid(path), std::nullopt);  // missing
  write_file(path, "1234567 stale\n");
  std::string err;
  ASSERT_TRUE(write_pid(path, 812, &err)) << err;
  EXPECT_EQ(read_file(path), "812");
  EXPECT_EQ(read_pid(path), 812);
  EXPECT_FALSE(write_pid((tree.here / "missing" / "x.pid").string(), 812, &err));
  EXPECT_EQ(err, (tree.here / "missing" / "x.pid").string() + ": No such file or directory");
  fs::remove_all(tree.root);
}

}  // namespace
}  // namespace tolvane
