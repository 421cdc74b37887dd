#include "server/process_table.h"
#include "server/spawn.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;
class Spawn : public ::testing::Test {
protected:
  void SetUp() override { tree = make_tree(); }
  void TearDown() override {
    if (child > 1) {
      kill(-child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(tree.root, ignored);
  }
  // Starts argv with the log file as output; the child's pid or 0 with *err.
  pid_t spawn(const std::vector<std::string>& argv, std::string* err, const SelfRecord* record = nullptr) {
    int log = open(tree.log_file().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(log, 0);
    pid_t pid = spawn_detached(argv, tree.repo.string(), log, record, err);
    close(log);
    return pid;
  }
  Tree tree;
  pid_t child = 0;
};

// Catches: a server that shares the launcher's session, directory, descriptors
// or signal dispositions: it would die with the browser, hold its pipes open,
// or never see SIGTERM.
TEST_F(Spawn, ChildIsDetachedAndClean) {
  const fs::path program = tree.here / "tolvane-server";
  fs::copy_file(fixture_server_binary(), program);
  int stray = open("/dev/null", O_RDONLY);  // no close-on-exec, as a browser may leave one
  ASSERT_GE(stray, 3);
  // One far above 65535 too, where a limit raised by hand allows it: a loop
  // that stops at a fixed bound would leave it to the server.
  constexpr int HIGH = 70000;
  rlimit limit = {};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlimit old_limit = limit;
  limit.rlim_cur = HIGH + 1;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= HIGH)
    limit.rlim_max = HIGH + 1;  // root may raise it
  setrlimit(RLIMIT_NOFILE, &limit);
  const bool high = dup2(stray, HIGH) == HIGH;
  setenv("FIXTURE_MARK", "inherited", 1);
  setenv("FIXTURE_MODE", "idle", 1);
  auto old_int = signal(SIGINT, SIG_IGN);
  auto old_hup = signal(SIGHUP, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &old_mask);

  std::string err;
  child = spawn({program.string()}, &err);

  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGINT, old_int);
  signal(SIGHUP, old_hup);
  unsetenv("FIXTURE_MARK");
  unsetenv("FIXTURE_MODE");
  close(stray);
  if (high)
    close(HIGH);
  setrlimit(RLIMIT_NOFILE, &old_limit);
  ASSERT_GT(child, 0) << err;
  if (!high)
    std::printf("spawn test: no descriptor %d here (the hard limit is lower): only the low one checked\n", HIGH);

  expect_detached(wait_for_record(tree.log_file(), child), child, tree.repo, "inherited", program.string());
}

// Catches: a program that cannot run reported as a started server, a shell
// fallback for a file without "#!", or an error text that names the wrong thing.
TEST_F(Spawn, ProgramsThatCannotRunFailInTheLauncher) {
  const fs::path missing = tree.here / "missing";
  const fs::path not_executable = tree.here / "plain";
  const fs::path not_a_program = tree.here / "bytes";
  write_file(not_executable, "#!/bin/sh\necho ran\n", fs::perms(0644));
  write_file(not_a_program, "echo ran\n", fs::perms(0755));
  const struct {
    std::string program;
    std::string error;
  } CASES[] = {
      {missing.string(), missing.string() + ": No such file or directory"},
      {not_executable.string(), not_executable.string() + ": Permission denied"},
      {not_a_program.string(), not_a_program.string() + ": Exec format error"},
      {tree.here.string(), tree.here.string() + ": Permission denied"},
      {"no-such-program-anywhere", "no-such-program-anywhere: No such file or directory"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.program);
    std::string err;
    EXPECT_EQ(spawn({c.program}, &err), 0);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child that did not run was left unreaped";
  }
  EXPECT_EQ(read_file(tree.log_file()), "");  // and nothing ran through a shell
}

// Catches: a server that runs before it is on record with its identity (a
// launcher killed at that instant would lose it, or leave a record a stop
// cannot prove), a record left by a child that did not run, or a failure
// named after the wrong file.
TEST_F(Spawn, TheChildRecordsItselfBeforeItRuns) {
  const fs::path program = tree.here / "tolvane-server";
  fs::copy_file(fixture_server_binary(), program);
  setenv("FIXTURE_MODE", "idle", 1);
  std::string err;
  SelfRecord record = {(tree.here / "pending-id").string(), (tree.here / "pending").string(), {}, "the-id-file",
                       "the-pid-file", " folder=1:2"};
  ASSERT_TRUE(boot_part(&record.boot, &err)) << err;
  child = spawn({program.string()}, &err, &record);
  ASSERT_GT(child, 0) << err;
  // There before spawn returned, and what the process table says of it.
  EXPECT_EQ(read_file(record.pid_path), std::to_string(child));
  std::optional<ProcessFacts> facts = process_facts(child, &err);
  ASSERT_TRUE(facts) << err;
  EXPECT_EQ(read_file(record.id_path), std::to_string(child) + " " + facts->identity + " folder=1:2");  // the place as given
  ASSERT_FALSE(wait_for_record(tree.log_file(), child).fields.empty());

  const pid_t first = child;
  EXPECT_EQ(spawn({program.string()}, &err, &record), 0);  // a file already there
  EXPECT_EQ(err, std::string("the-id-file: ") + std::strerror(EEXIST));
  EXPECT_EQ(read_file(record.pid_path), std::to_string(first));
  fs::remove(record.id_path);
  EXPECT_EQ(spawn({program.string()}, &err, &record), 0);
  EXPECT_EQ(err, std::string("the-pid-file: ") + std::strerror(EEXIST));
  EXPECT_FALSE(fs::exists(record.id_path));  // half a record is none
  fs::remove(record.pid_path);

  SelfRecord nowhere = record;
  nowhere.id_path = (tree.here / "missing" / "pending-id").string();
  EXPECT_EQ(spawn({program.string()}, &err, &nowhere), 0);
  EXPECT_EQ(err, std::string("the-id-file: ") + std::strerror(ENOENT));

  write_file(tree.here / "bytes", "echo ran\n", fs::perms(0755));
  EXPECT_EQ(spawn({(tree.here / "bytes").string()}, &err, &record), 0);
  EXPECT_EQ(err, (tree.here / "bytes").string() + ": " + std::strerror(ENOEXEC));
  EXPECT_FALSE(fs::exists(record.pid_path));  // a child that did not run leaves no record
  EXPECT_FALSE(fs::exists(record.id_path));
  unsetenv("FIXTURE_MODE");
}

// Catches: a search that differs from execvp's in the child: empty, "." and
// relative entries taken from anywhere but the child's working directory,
// folders and files that cannot run, a name with a slash searched at all.
TEST(FindProgram, SearchesAsExecvpDoesInTheChild) {
  Tree tree = make_tree();
  fs::create_directories(tree.root / "a" / "python3");  // a folder of that name
  fs::create_directories(tree.root / "b");
  fs::create_directories(tree.root / "c");
  write_file(tree.root / "b" / "python3", "", fs::perms(0644));  // not executable
  write_file(tree.root / "c" / "python3", "", fs::perms(0755));
  write_file(tree.repo / "python3", "", fs::perms(0755));
  fs::create_directories(tree.repo / "tools");
  write_file(tree.repo / "tools" / "python3", "", fs::perms(0755));
  const std::string a = (tree.root / "a").string(), b = (tree.root / "b").string(),
                    c = (tree.root / "c").string(), base = tree.repo.string();
  const struct {
    std::string search;
    std::string want;  // "" for none
    std::string err;
  } CASES[] = {
      {a + ":" + b + ":" + c, c + "/python3", ""},
      {a + ":" + b, "", "python3: Permission denied"},
      {"/nonexistent", "", "python3: No such file or directory"},
      {a + "::" + c, base + "/python3", ""},  // an empty entry
      {a + ":", base + "/python3", ""},        // a trailing empty entry
      {".:" + c, base + "/python3", ""},
      {"tools:" + c, base + "/tools/python3", ""},
  };
  // The test's own working directory holds none of these.
  for (const auto& k : CASES) {
    SCOPED_TRACE(k.search);
    std::string err;
    EXPECT_EQ(find_program("python3", k.search.c_str(), base, &err), k.want);
    EXPECT_EQ(err, k.err);
  }
  std::string err;
  EXPECT_EQ(find_program("./x/python3", "/nonexistent", base, &err), "./x/python3");
  EXPECT_EQ(find_program("sh", nullptr, base, &err), "/bin/sh");
  fs::remove_all(tree.root);
}

}  // namespace
}  // namespace tolvane
