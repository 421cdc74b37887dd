#include "server/pid_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

fs::perms current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return fs::perms(mask);
}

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
    EXPECT_EQ(recorded.error, "");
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
    _exit(!recorded.pid && recorded.error == tree.pid_file().string() + ": " + std::strerror(EMFILE) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::remove_all(tree.root);
}

// Catches: a PID file rewritten in place, which a status reading meanwhile
// finds empty or half-written, the PID file replaced before its identity, or
// an error that names the temporary file instead of the record's.
TEST(PidFile, IsReplacedWholeNeverRewrittenInPlace) {
  Tree tree = make_tree();
  set_layout(tree.here.string());
  const std::string path = tree.pid_file().string();
  const std::string id_path = (tree.here / ".tolvane.id").string();
  write_file(path, "4321");
  int before = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a reader that opened the old file
  ASSERT_GE(before, 0);
  const std::string pending = pending_pid_file(getpid()), pending_id = pending_id_file(getpid());
  EXPECT_EQ(pending, path + "." + std::to_string(getpid()));
  EXPECT_EQ(pending_id, id_path + "." + std::to_string(getpid()));
  std::string err;
  ASSERT_TRUE(write_new_file(pending, "812", path, &err)) << err;
  EXPECT_FALSE(write_new_file(pending, "813", path, &err));  // never over another's
  EXPECT_EQ(err, path + ": " + std::strerror(EEXIST));
  EXPECT_EQ(fs::status(pending).permissions(), fs::perms(0644) & ~current_umask());
  ASSERT_TRUE(write_new_file(pending_id, "812 boot:7", id_path, &err)) << err;
  ASSERT_TRUE(publish_pid(pending, pending_id, &err)) << err;
  char old[16] = {};
  EXPECT_EQ(pread(before, old, sizeof old, 0), 4);
  EXPECT_STREQ(old, "4321");  // the old file was never touched
  close(before);
  EXPECT_EQ(read_file(path), "812");
  EXPECT_EQ(read_pid().identity, "boot:7");
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(fs::exists(pending_id));

  fs::remove(path);
  fs::create_directory(path);  // in the way: the rename fails, after the identity's
  write_file(pending, "813");
  write_file(pending_id, "813 boot:8");
  EXPECT_FALSE(publish_pid(pending, pending_id, &err));
  EXPECT_EQ(err, path + ": " + std::strerror(EISDIR));
  EXPECT_TRUE(fs::exists(pending));  // kept: the server it names is not to be lost
  EXPECT_EQ(read_file(id_path), "813 boot:8");
  fs::remove_all(tree.root);
}

// Catches: a temporary record of a run that died overlooked, or another file
// taken for one.
TEST(PidFile, FindsTheTemporaryFilesOfRunsThatDied) {
  Tree tree = make_tree();
  set_layout(tree.here.string());
  for (const char* name : {".tolvane.pid", ".tolvane.pid.", ".tolvane.pid.12x", ".tolvane.pid.1", ".tolvane.pid.4321",
                           ".tolvane.id.4321", ".tolvane.id.77", ".tolvane.id", ".tolvane.log", "x.tolvane.pid.5",
                           ".tolvane.lock.held"})
    write_file(tree.here / name, "1");
  std::vector<pid_t> found;
  std::string err;
  ASSERT_TRUE(leftover_runs(&found, &err)) << err;
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<pid_t>{1, 77, 4321}));
  fs::remove_all(tree.root);
}

// Catches: a listing that stops after the first batch of entries the system
// hands over (a folder of a few hundred entries), and a folder that cannot be
// listed taken for one without leftovers.
TEST(PidFile, ReadsTheWholeFolderForTemporaryFiles) {
  Tree tree = make_tree();
  set_layout(tree.here.string());
  // Runs made first, midway and last, so that one lies past the first batch
  // whatever order the file system lists its entries in.
  const std::vector<pid_t> runs = {11, 22, 33};
  for (int i = 0; i < 600; ++i) {
    if (i == 0 || i == 300 || i == 599)
      write_file(tree.here / (".tolvane.pid." + std::to_string(runs[i == 0 ? 0 : i == 300 ? 1 : 2])), "1");
    write_file(tree.here / ("another-program-s-file-with-a-long-name-" + std::to_string(i)), "1");
  }
  std::vector<pid_t> found;
  std::string err;
  ASSERT_TRUE(leftover_runs(&found, &err)) << err;
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, runs);

  // No descriptor left to open the folder with: the listing fails, and says so.
  pid_t child = fork();
  if (child == 0) {
    int highest = open("/dev/null", O_RDONLY);
    rlimit limit = {static_cast<rlim_t>(highest), static_cast<rlim_t>(highest)};
    if (highest < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0)
      _exit(3);
    std::vector<pid_t> none;
    std::string why;
    const bool whole = leftover_runs(&none, &why);
    _exit(whole ? 1 : why.empty() ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a folder that could not be opened was listed as whole; "
                                       "2: it failed without saying why; 3: no limit could be set";
  fs::remove_all(tree.root);
}

// Catches: an identity taken for the wrong process, from a file another user
// owns or others may write, or left behind a stop.
TEST(PidFile, KeepsTheServersIdentityBesideIt) {
  Tree tree = make_tree();
  set_layout(tree.here.string());
  const std::string id_path = (tree.here / ".tolvane.id").string();
  std::string identity, err;
  const struct {
    const char* text;
    fs::perms mode;
    pid_t asked;
    const char* want;
  } CASES[] = {
      {"812 boot:12345", fs::perms(0644), 812, "boot:12345"},
      {"812 boot:12345", fs::perms(0644), 81, ""},
      {"812 boot:12345", fs::perms(0664), 812, ""},  // others may write it
      {"812 boot:12345", fs::perms(0646), 812, ""},
      {"812", fs::perms(0644), 812, ""},
      {"812 boot:1 x", fs::perms(0644), 812, ""},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.text);
    write_file(id_path, c.text, c.mode);
    ASSERT_TRUE(read_identity(id_path, c.asked, &identity, &err)) << err;
    EXPECT_EQ(identity, c.want);
  }
  write_file(id_path, "9 boot:7");
  write_file(tree.pid_file(), "9");
  EXPECT_EQ(read_pid().identity, "boot:7");
  clear_pid();
  EXPECT_FALSE(fs::exists(tree.pid_file()));
  EXPECT_FALSE(fs::exists(id_path));
  fs::remove_all(tree.root);
}

// Catches: a PID file that is there but names no PID taken for a missing one,
// so that the PID the identity file names stands in for it.
TEST(PidFile, APidFileThereWithoutAPidIsNotAMissingOne) {
  Tree tree = make_tree();
  set_layout(tree.here.string());
  const fs::path pid_path = tree.pid_file();
  const fs::path elsewhere = tree.root / "elsewhere";
  write_file(elsewhere, "812");
  const struct {
    const char* what;
    std::function<void()> make;
    std::optional<pid_t> want;
  } CASES[] = {
      {"none at all", [] {}, 812},
      {"empty", [&] { write_file(pid_path, ""); }, std::nullopt},
      {"no number", [&] { write_file(pid_path, "server"); }, std::nullopt},
      {"zero", [&] { write_file(pid_path, "0"); }, std::nullopt},
      {"too long", [&] { write_file(pid_path, std::string(RECORD_LIMIT + 1, ' ') + "812"); }, std::nullopt},
      {"a link to a file naming the PID", [&] { fs::create_symlink(elsewhere, pid_path); }, std::nullopt},
      {"a link to nothing", [&] { fs::create_symlink(tree.root / "nothing", pid_path); }, std::nullopt},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(pid_path.c_str(), 0644), 0); }, std::nullopt},
      {"a folder", [&] { fs::create_directory(pid_path); }, std::nullopt},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.what);
    write_file(tree.here / ".tolvane.id", "812 boot:1");
    c.make();
    const Recorded recorded = read_pid();
    EXPECT_EQ(recorded.pid, c.want) << recorded.error;
    std::error_code ignored;
    fs::remove_all(pid_path, ignored);
  }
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
