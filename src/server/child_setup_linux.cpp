#include "server/child_setup.h"

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvane {

// glibc keeps two signals of its own (32 and 33) that its sigaction refuses to
// name, and its posix_spawn leaves them ignored in the child; the raw system
// calls reach every signal.
void reset_signals() {
  // The kernel's struct sigaction, all zero: SIG_DFL, no flags, an empty mask.
  // Larger than any architecture's layout of it.
  alignas(8) unsigned char action[64] = {};
  constexpr unsigned long SET_SIZE = (NSIG - 1) / 8;  // the kernel's sigset_t
  for (int sig = 1; sig < NSIG; ++sig)
    syscall(SYS_rt_sigaction, sig, action, nullptr, SET_SIZE);  // KILL and STOP refuse; no matter
  alignas(8) unsigned char none[16] = {};
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, none, nullptr, SET_SIZE);
}

void close_others(int keep) {
#if defined(SYS_close_range)
  // One call instead of one per possible descriptor; Linux 5.9 and later.
  bool below = keep <= STDERR_FILENO + 1 ||
               syscall(SYS_close_range, STDERR_FILENO + 1, keep - 1, 0) == 0;
  if (below && syscall(SYS_close_range, keep + 1, ~0U, 0) == 0)
    return;
#endif
  close_each_other(keep);
}

}  // namespace tolvane
