#include "server/child_setup.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvane {

namespace {

// The signals this process ignores, from the kernel's own mask (the SigIgn
// line of /proc/self/status, which shows glibc's hidden ones too); all of
// them when it cannot be read.
unsigned long long ignored_signals() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return ~0ULL;
  char text[4096];
  ssize_t n;
  do
    n = read(fd, text, sizeof text - 1);
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0)
    return ~0ULL;
  text[n] = '\0';
  const char* line = std::strstr(text, "\nSigIgn:");
  if (!line)
    return ~0ULL;
  unsigned long long mask = 0;
  const char* p = line + 8;
  while (*p == ' ' || *p == '\t')
    ++p;
  auto [end, ec] = std::from_chars(p, text + n, mask, 16);
  return ec == std::errc() && end != p ? mask : ~0ULL;
}

}  // namespace

// AddressSanitizer keeps shadow memory of every stack frame, which a child
// running in our memory on a stack of its own would leave wrong for us; built
// with it, the child is a plain fork.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SHARE_MEMORY = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SHARE_MEMORY = false;
#else
constexpr bool SHARE_MEMORY = true;
#endif
#else
constexpr bool SHARE_MEMORY = true;
#endif

pid_t start_child(int (*body)(void*), void* arg) {
  if constexpr (!SHARE_MEMORY) {
    pid_t pid = fork();
    if (pid == 0)
      _exit(body(arg));
    return pid;
  }
  // The child runs in this process's memory, on a stack of its own, until its
  // exec; this process is suspended meanwhile, so one stack serves every
  // child. No signal handler of ours could run in it: the launcher installs
  // none, and exec-inherited dispositions are only default or ignore.
  alignas(16) static unsigned char stack[64 * 1024];
  return clone(body, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
}

// exec puts every caught signal back at its default action itself; only an
// ignored one survives it. glibc keeps two signals of its own (32 and 33)
// that its sigaction refuses to name, and its posix_spawn leaves them ignored
// in the child; the raw system call reaches every signal.
void reset_signals() {
  // The kernel's struct sigaction, all zero: SIG_DFL, no flags, an empty mask.
  // Larger than any architecture's layout of it.
  alignas(8) unsigned char action[64] = {};
  constexpr unsigned long SET_SIZE = (NSIG - 1) / 8;  // the kernel's sigset_t
  const unsigned long long ignored = ignored_signals();
  for (int sig = 1; sig < NSIG && sig <= 64; ++sig)
    if (ignored >> (sig - 1) & 1)
      syscall(SYS_rt_sigaction, sig, action, nullptr, SET_SIZE);  // KILL and STOP refuse; no matter
  alignas(8) unsigned char none[16] = {};
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, none, nullptr, SET_SIZE);
}

bool child_shares_memory() { return SHARE_MEMORY; }

// close_range needs no bound.
void note_open_descriptors() {}

bool report_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

void close_inherited(int keep) {
#if defined(SYS_close_range)
  // One call instead of one per possible descriptor; Linux 5.9 and later.
  if (keep <= STDERR_FILENO && syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) == 0)
    return;
  bool below = keep <= STDERR_FILENO + 1 ||
               syscall(SYS_close_range, STDERR_FILENO + 1, keep - 1, 0) == 0;
  if (keep > STDERR_FILENO && below && syscall(SYS_close_range, keep + 1, ~0U, 0) == 0)
    return;
#endif
  close_to_the_limit(keep);
}

}  // namespace tolvane
