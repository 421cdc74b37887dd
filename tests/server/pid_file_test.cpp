#include "server/pid_file.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/layout.h"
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

// Catches: a PID file that holds the launcher up (a FIFO, an endless file),
// one read without bound, or a file that cannot be read taken for no file.
TEST(PidFile, ReadsOnlyASmallRegularFileWithoutWaiting) {
  Tree tree = make_tree();
  const fs::path path = tree.pid_file();
  const struct {
    const char* name;
    std::function<void()> make;
    std::optional<pid_t> want;
  } CASES[] = {
      {"missing", [] {}, {}},
      {"digits", [&] { write_file(path, "812"); }, 812},
      {"padded to the limit", [&] { write_file(path, "812" + std::string(RECORD_LIMIT - 3, ' ')); }, 812},
      {"over the limit", [&] { write_file(path, "812" + std::string(RECORD_LIMIT, ' ')); }, {}},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, {}},
      {"a link to an endless file", [&] { fs::create_symlink("/dev/zero", path); }, {}},
      {"a link to a good file", [&] {
         write_file(tree.root / "elsewhere", "812");
         fs::create_symlink(tree.root / "elsewhere", path);
       }, {}},
      {"a folder", [&] { fs::create_directory(path); }, {}},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(path, ignored);
    c.make();
    Recorded recorded = read_pid(path.string());
    EXPECT_EQ(recorded.pid, c.want);
    EXPECT_EQ(recorded.error, 0);
  }
  fs::remove_all(tree.root);
}

// Catches: a PID file that cannot be read taken for none: a stop would then
// clear it and lose its server.
TEST(PidFile, TellsAnUnreadableFileFromAMissingOne) {
  Tree tree = make_tree();
  write_file(tree.pid_file(), "812");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int fd = 3; fd < 1024; ++fd)
      close(fd);
    rlimit three = {3, 3};  // no descriptor left to open the file with
    setrlimit(RLIMIT_NOFILE, &three);
    Recorded recorded = read_pid(tree.pid_file().string());
    _exit(!recorded.pid && recorded.error == EMFILE ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::remove_all(tree.root);
}

// Catches: a PID file rewritten in place, which a status reading meanwhile
// finds empty or half-written, a temporary file left behind a failure, or an
// error that names the temporary file instead of the PID file.
TEST(PidFile, IsReplacedWholeNeverRewrittenInPlace) {
  Tree tree = make_tree();
  fix_layout(tree.here.string());
  const std::string path = tree.pid_file().string();
  write_file(path, "4321");
  int before = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a reader that opened the old file
  ASSERT_GE(before, 0);
  const std::string pending = pending_pid_file();
  EXPECT_EQ(pending, path + "." + std::to_string(getpid()));
  write_file(pending, "812");
  std::string err;
  ASSERT_TRUE(publish_pid(pending, &err)) << err;
  char old[16] = {};
  EXPECT_EQ(pread(before, old, sizeof old, 0), 4);
  EXPECT_STREQ(old, "4321");  // the old file was never touched
  close(before);
  EXPECT_EQ(read_file(path), "812");
  EXPECT_FALSE(fs::exists(pending));

  fs::remove(path);
  fs::create_directory(path);  // in the way: the rename fails
  write_file(pending, "813");
  EXPECT_FALSE(publish_pid(pending, &err));
  EXPECT_EQ(err, path + ": Is a directory");
  EXPECT_FALSE(fs::exists(pending));
  fs::remove_all(tree.root);
}

// Catches: a temporary file of a run that died overlooked, or another file
// taken for one and removed.
TEST(PidFile, FindsTheTemporaryFilesOfRunsThatDied) {
  Tree tree = make_tree();
  fix_layout(tree.here.string());
  for (const char* name : {".tolvane.pid", ".tolvane.pid.", ".tolvane.pid.12x", ".tolvane.pid.1", ".tolvane.pid.4321",
                           ".tolvane.log", "x.tolvane.pid.5"})
    write_file(tree.here / name, "1");
  std::vector<std::string> found = leftover_pid_files();
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{(tree.here / ".tolvane.pid.1").string(),
                                             (tree.here / ".tolvane.pid.4321").string()}));
  fs::remove_all(tree.root);
}

// Catches: an identity taken for the wrong process, or left behind a stop.
TEST(PidFile, KeepsTheServersIdentityBesideIt) {
  Tree tree = make_tree();
  fix_layout(tree.here.string());
  std::string err;
  EXPECT_EQ(recorded_identity(812), "");
  ASSERT_TRUE(write_identity(812, "boot:12345", &err)) << err;
  EXPECT_EQ(recorded_identity(812), "boot:12345");
  EXPECT_EQ(recorded_identity(81), "");
  ASSERT_TRUE(write_identity(9, "boot:7", &err)) << err;  // a shorter one over it
  EXPECT_EQ(recorded_identity(9), "boot:7");
  EXPECT_EQ(recorded_identity(812), "");
  write_file(tree.pid_file(), "9");
  EXPECT_EQ(read_pid().identity, "boot:7");
  clear_pid();
  EXPECT_FALSE(fs::exists(tree.pid_file()));
  EXPECT_EQ(recorded_identity(9), "");
  fs::remove_all(tree.root);
}

// Catches: the file's time taken from anywhere but the file that was read.
TEST(PidFile, ReadsTheTimeItWasWritten) {
  Tree tree = make_tree();
  const std::string path = tree.pid_file().string();
  write_file(path, "812");
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001-09-09
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  Recorded recorded = read_pid(path);
  EXPECT_EQ(recorded.pid, 812);
  ASSERT_TRUE(recorded.written);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(recorded.written->time_since_epoch()).count(),
            1000000000);
  fs::remove_all(tree.root);
}

}  // namespace
}  // namespace tolvane
