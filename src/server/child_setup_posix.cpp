#include "server/child_setup.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tolvane {

pid_t start_child(int (*body)(void*), void* arg) {
  pid_t pid = fork();
  if (pid == 0)
    _exit(body(arg));
  return pid;
}

// A child of fork has memory of its own: its report comes back through a pipe.
bool child_shares_memory() { return false; }

// No pipe2 on macOS; one thread, so no other child can be started between
// the pipe and the flags.
bool report_pipe(int fds[2]) {
  if (pipe(fds) != 0)
    return false;
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0)
    return true;
  int e = errno;
  close(fds[0]);
  close(fds[1]);
  errno = e;
  return false;
}

void reset_signals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    sigaction(sig, &action, nullptr);  // SIGKILL, SIGSTOP and numbers without a signal refuse; no matter
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

// The highest descriptor open when the child was started; -1: unknown.
int highest_open = -1;

}  // namespace

// XNU no longer clamps the soft RLIMIT_NOFILE, which sysconf(_SC_OPEN_MAX)
// returns, and Chrome raises it to 8192: a loop to the limit could be long or
// stop short of a descriptor. /dev/fd lists what is open (fdesc on macOS,
// /proc/self/fd on Linux), read here, before the child, where it may allocate.
void note_open_descriptors() {
  highest_open = -1;
  DIR* open_fds = opendir("/dev/fd");
  if (!open_fds)
    return;
  int highest = STDERR_FILENO;
  while (dirent* entry = readdir(open_fds)) {
    int fd = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), fd);
    if (ec == std::errc() && *end == '\0' && fd > highest)
      highest = fd;  // the listing's own descriptor among them: closed below all the same
  }
  closedir(open_fds);
  highest_open = highest;
}

// macOS has no close_range: one close per descriptor up to the highest open.
void close_inherited(int keep) {
  if (highest_open < 0) {
    close_to_the_limit(keep);
    return;
  }
  for (int fd = STDERR_FILENO + 1; fd <= highest_open; ++fd)
    if (fd != keep)
      close(fd);
}

}  // namespace tolvane
