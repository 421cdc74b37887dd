// The process table's judgement of a process on its way out, and of one whose
// main thread has gone while its other threads run.
#include "server/process_table.h"

#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;

#if defined(__linux__)
// The state and flags of `pid` as Linux's /proc/PID/stat gives them; false
// when it cannot be read.
bool linux_state(pid_t pid, char* state, unsigned long* flags) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos)
    return false;
  // Field 3, the state; 4 to 8 (ppid, pgrp, session, tty, tpgid); 9, flags.
  std::istringstream fields(text.substr(paren + 1));
  long skipped = 0;
  fields >> *state >> skipped >> skipped >> skipped >> skipped >> skipped >> *flags;
  return !fields.fail();
}

// A child whose exit takes a second or so: one 128 MiB file of memory mapped
// 128 times, every page brought in, four million page entries to tear down
// before its descriptors close. Returns once it holds them.
pid_t slow_to_exit() {
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    constexpr size_t SIZE = size_t(128) << 20;
    const int fd = memfd_create("slow-exit", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, SIZE) != 0)
      _exit(1);
    for (int i = 0; i < 128; ++i)
      if (mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0) == MAP_FAILED)
        _exit(1);
    ssize_t ignored = write(ready[1], "r", 1);
    (void)ignored;
    for (;;)
      pause();
  }
  close(ready[1]);
  char byte;
  ssize_t ignored = read(ready[0], &byte, 1);
  (void)ignored;
  close(ready[0]);
  return pid;
}

constexpr unsigned long PF_EXITING_FLAG = 0x4;
#endif

// Catches: a process counted as running while it is on its way out (Linux's
// PF_EXITING, before the zombie): a lock held by it would wait for its end,
// a child on its way out after its vfork would pass for a started server. And
// one counted ended before the zombie, while it holds its descriptors.
TEST(ProcessFacts, AProcessOnItsWayOutIsExitingBeforeItIsAZombie) {
#if !defined(__linux__)
  GTEST_SKIP() << "PF_EXITING and memfd are Linux's";
#else
  bool seen = false;
  for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
    const pid_t pid = slow_to_exit();
    ASSERT_GT(pid, 0);
    std::string err;
    std::optional<ProcessFacts> facts = process_facts(pid, &err);
    ASSERT_TRUE(facts) << err;
    EXPECT_FALSE(facts->exiting);
    kill(pid, SIGKILL);
    for (;;) {
      char state = '?';
      unsigned long flags = 0;
      if (!linux_state(pid, &state, &flags) || state == 'Z')
        break;
      if (!(flags & PF_EXITING_FLAG))
        continue;
      facts = process_facts(pid, &err);
      char after = '?';
      if (!linux_state(pid, &after, &flags) || after == 'Z')
        break;  // a zombie meanwhile: the look may have straddled it
      seen = true;
      ASSERT_TRUE(facts) << err;
      EXPECT_TRUE(facts->exiting);
      EXPECT_FALSE(facts->ended);
      break;
    }
    waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(seen) << "the exit was never caught between PF_EXITING and the zombie";
#endif
}

// Catches: a process whose main thread has exited (Linux shows its leader as a
// zombie) taken for exiting or ended while another thread runs on.
TEST(ProcessFacts, AProcessWhoseMainThreadHasGoneRunsOn) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    pthread_t thread;
    static int signal_fd = ready[1];
    if (pthread_create(&thread, nullptr, [](void*) -> void* {
          ssize_t ignored = write(signal_fd, "r", 1);
          (void)ignored;
          for (;;)
            pause();
        }, nullptr) != 0)
      _exit(1);
#if defined(__linux__)
    // The main thread alone ends: glibc's pthread_exit would unwind through
    // the test's frames, whose handlers catch what unwinds.
    syscall(SYS_exit, 0);
#endif
    pthread_exit(nullptr);
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
#if defined(__linux__)
  // Its leader a zombie, as Linux shows it once the main thread has gone.
  ASSERT_TRUE(wait_until([&] {
    char state = '?';
    unsigned long flags = 0;
    return linux_state(pid, &state, &flags) && state == 'Z';
  }));
#endif
  std::string err;
  std::optional<ProcessFacts> facts = process_facts(pid, &err);
  ASSERT_TRUE(facts) << err;
  EXPECT_FALSE(facts->exiting);
  EXPECT_FALSE(facts->ended);
  kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] {
    facts = process_facts(pid, &err);
    return facts && facts->ended;
  })) << err;
  waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace tolvane
