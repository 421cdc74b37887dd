#include "server/pid_file.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Catches: a PID file truncated in place, which a status reading meanwhile
// finds empty or half-written, or a temporary file left behind.
TEST(PidFile, IsReplacedWholeNeverRewrittenInPlace) {
  Tree tree = make_tree();
  const std::string path = tree.pid_file().string();
  write_file(path, "4321");
  int before = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a reader that opened the old file
  ASSERT_GE(before, 0);
  std::string err;
  ASSERT_TRUE(write_pid(path, 812, &err)) << err;
  char old[16] = {};
  EXPECT_EQ(pread(before, old, sizeof old, 0), 4);
  EXPECT_STREQ(old, "4321");  // the old file was never touched
  close(before);
  EXPECT_EQ(read_file(path), "812");

  fs::remove(path);
  fs::create_directory(path);  // in the way: the rename fails
  EXPECT_FALSE(write_pid(path, 813, &err));
  EXPECT_EQ(err, path + ": Is a directory");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tree.here))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".tolvane.pid", "tolvane-launcher"}));
  fs::remove_all(tree.root);
}

// Catches: the file's time taken from anywhere but the file that was read.
TEST(PidFile, ReadsTheTimeItWasWritten) {
  Tree tree = make_tree();
  const std::string path = tree.pid_file().string();
  write_file(path, "812");
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001-09-09
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::optional<WallTime> written;
  EXPECT_EQ(read_pid(path, &written), 812);
  ASSERT_TRUE(written);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(written->time_since_epoch()).count(), 1000000000);
  fs::remove_all(tree.root);
}

}  // namespace
}  // namespace tolvane
