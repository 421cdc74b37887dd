#include "server/child_setup.h"

#include <cerrno>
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

// macOS has no close_range; its descriptor limit (256 unless raised) keeps the loop short.
void close_others(int keep) { close_each_other(keep); }

}  // namespace tolvane
