// The Darwin layer: XNU's process calls, as the Apple sources make them, built
// on Linux's /proc, pidfds and extended attributes, so that those very sources
// run here under the suite. Each rule follows the XNU function it names
// (xnu-11417, bsd/kern); what Linux cannot show exactly is said where it falls.
//
// XNU's order at exit, which the rules below keep (kern_exit.c):
//   exit_with_reason sets P_LEXIT, which sysctl shows as P_WEXIT;
//   proc_prepareexit sets P_REF_DEAD: proc_find refuses the process from then
//     on, so getsid and EVFILT_PROC answer ESRCH, while sysctl still lists it
//     (it moves to zombproc, which sysctl_prochandle walks too);
//   proc_exit closes its descriptors (fdt_invalidate), clears its session's
//     s_leader, posts NOTE_EXIT, and only then sets SZOMB.
// Linux's order maps onto it: PF_EXITING is set in do_exit before exit_files
// closes the descriptors, and a pidfd polls readable once exit_state is set
// (pidfd_poll), after exit_files; the zombie state is set in the same step.
// So here P_WEXIT and getsid's ESRCH come with PF_EXITING, NOTE_EXIT with the
// pidfd, SZOMB with the zombie, never before the descriptors close.
#include "darwin/layer.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "darwin/darwin_kernel.h"
#undef getxattr  // the calls below are Linux's own

namespace tolvane::darwin {

void (*after_size_probe)() = nullptr;
Failure sysctl_pid_failure, getsid_failure, kqueue_failure, executable_path_failure;
pid_t leaving_pid = 0;
pid_t wexit_pid = 0;
const char* executable_path = nullptr;

namespace {

constexpr unsigned long LINUX_PF_EXITING = 0x4;
// Linux's kernel threads are no processes of XNU's kind: its table lists
// kernel_task (PID 0) alone, which the code passes over.
constexpr unsigned long LINUX_PF_KTHREAD = 0x00200000;
// XNU's KERN_PROCSLOP: the room sysctl_prochandle adds to a size it is asked for.
constexpr size_t PROC_SLOP = 5;

struct LinuxStat {
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
  unsigned long flags = 0;
  long threads = 0;  // the thread group's, num_threads
  unsigned long long start_ticks = 0;
  char comm[MAXCOMLEN + 1] = {};
  uid_t owner = 0;
};

// A leader whose own thread has exited (pthread_exit) while others run on:
// Linux shows it as a zombie with PF_EXITING, its thread group's num_threads
// above 1. XNU has no such state: the process is a zombie only once its last
// thread has gone, for thread_terminate_self (osfmk/kern/thread.c) calls
// proc_exit when the task's active_thread_count falls to 0, and a thread's
// own end (bsdthread_terminate) sets no P_LEXIT. So it runs, as Linux's own
// threads do.
bool others_run(const LinuxStat& s) { return (s.state == 'Z' || s.state == 'X') && s.threads > 1; }
bool exiting(const LinuxStat& s) {
  return !others_run(s) && ((s.flags & LINUX_PF_EXITING) != 0 || s.state == 'Z' || s.state == 'X');
}
bool zombie(const LinuxStat& s) { return (s.state == 'Z' || s.state == 'X') && !others_run(s); }

// The text's next blank-separated field as a number; false when there is none.
template <typename T>
bool next_number(const char** at, const char* stop, T* value) {
  while (*at < stop && **at == ' ')
    ++*at;
  auto [end, ec] = std::from_chars(*at, stop, *value);
  if (ec != std::errc() || end == *at)
    return false;
  *at = end;
  return true;
}

bool skip_fields(const char** at, const char* stop, int count) {
  for (int i = 0; i < count; ++i) {
    while (*at < stop && **at == ' ')
      ++*at;
    while (*at < stop && **at != ' ')
      ++*at;
  }
  return *at < stop;
}

// /proc/PID/stat read and parsed with async-signal-safe calls only (own
// identity is read in a child before its exec): 0, ESRCH, or the errno.
int read_linux_stat(pid_t pid, LinuxStat* s) {
  char path[48] = "/proc/";
  char* end = std::to_chars(path + 6, path + 30, pid).ptr;
  std::memcpy(end, "/stat", 6);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT ? ESRCH : errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return e;
  }
  s->owner = st.st_uid;
  char text[1024];
  ssize_t n;
  do
    n = read(fd, text, sizeof text);
  while (n < 0 && errno == EINTR);
  int e = errno;
  close(fd);
  if (n < 0)
    return e == ENOENT ? ESRCH : e;
  if (n == 0)
    return ESRCH;
  const char* stop = text + n;
  const char* open_paren = static_cast<const char*>(std::memchr(text, '(', static_cast<size_t>(n)));
  const char* close_paren = nullptr;
  for (const char* at = stop; at > text; --at)
    if (at[-1] == ')') {
      close_paren = at - 1;
      break;
    }
  if (!open_paren || !close_paren || close_paren < open_paren)
    return EIO;
  size_t length = static_cast<size_t>(close_paren - open_paren - 1);
  if (length > MAXCOMLEN)
    length = MAXCOMLEN;
  std::memcpy(s->comm, open_paren + 1, length);
  s->comm[length] = '\0';
  const char* at = close_paren + 1;
  while (at < stop && *at == ' ')
    ++at;
  if (at >= stop)
    return EIO;
  s->state = *at++;
  pid_t parent = 0;
  // Fields 4 to 9: ppid, pgrp, session, tty, tpgid, flags; then 20,
  // num_threads, and 22, starttime.
  if (!next_number(&at, stop, &parent) || !next_number(&at, stop, &s->group) || !next_number(&at, stop, &s->session) ||
      !skip_fields(&at, stop, 2) || !next_number(&at, stop, &s->flags) || !skip_fields(&at, stop, 10) ||
      !next_number(&at, stop, &s->threads) || !skip_fields(&at, stop, 1) || !next_number(&at, stop, &s->start_ticks))
    return EIO;
  return 0;
}

// When this boot began on the wall clock, in microseconds: XNU keeps a
// process's start (p_start) on the wall clock from its fork. Linux counts it
// in ticks since boot; the wall clock's distance from the boot clock places
// them, taken to 100 ms so that every run here reads the same distance (the
// two clocks are read a few hundred nanoseconds apart, and read again when
// this process was preempted between them: a distance off by milliseconds
// would round otherwise for one run than for another, and the same process
// would have two identities). A clock stepped between two runs moves it,
// where XNU's p_start stays: under the layer a step changes identities, as
// on a Mac it would not.
long long boot_micros = -1;

long long micros(const timespec& t) { return t.tv_sec * 1000000LL + t.tv_nsec / 1000; }

int read_boot_micros() {
  if (boot_micros >= 0)
    return 0;
  timespec real, since, after;
  for (int tries = 0;; ++tries) {
    if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &since) != 0 ||
        clock_gettime(CLOCK_REALTIME, &after) != 0)
      return errno;
    if (micros(after) - micros(real) < 100 || tries == 1000)
      break;
  }
  const long long distance = micros(real) - micros(since);
  constexpr long long STEP = 100000;
  boot_micros = (distance + STEP / 2) / STEP * STEP;
  return 0;
}

// fill_user64_externproc and fill_user64_eproc (kern_sysctl.c), for the fields
// the Apple code reads.
int fill(pid_t pid, kinfo_proc* info) {
  LinuxStat s;
  if (int e = read_linux_stat(pid, &s))
    return e;
  if (s.flags & LINUX_PF_KTHREAD)
    return ESRCH;
  if (int e = read_boot_micros())
    return e;
  std::memset(info, 0, sizeof *info);
  const long per_second = sysconf(_SC_CLK_TCK);
  const auto ticks = static_cast<long long>(s.start_ticks);
  info->kp_proc.p_pid = pid;
  info->kp_proc.p_stat = zombie(s) ? SZOMB : SRUN;
  info->kp_proc.p_flag = exiting(s) ? P_WEXIT : 0;
  const long long began = boot_micros + ticks / per_second * 1000000 + ticks % per_second * (1000000 / per_second);
  info->kp_proc.p_starttime.tv_sec = static_cast<time_t>(began / 1000000);
  info->kp_proc.p_starttime.tv_usec = static_cast<suseconds_t>(began % 1000000);
  std::memcpy(info->kp_proc.p_comm, s.comm, sizeof s.comm);
  info->kp_eproc.e_pgid = s.group;
  info->kp_eproc.e_ucred.cr_uid = s.owner;
  // SESS_LEADER holds until proc_exit clears s_leader, after the descriptors
  // close; a zombie leads nothing.
  if (s.session == pid && !zombie(s) && pid != leaving_pid)
    info->kp_eproc.e_flag = EPROC_SLEADER;
  if (pid == leaving_pid || pid == wexit_pid)
    info->kp_proc.p_flag = P_WEXIT;
  return 0;
}

// Whether proc_find refuses `pid` of stat `s`: from proc_prepareexit's
// P_REF_DEAD on (here PF_EXITING, or a zombie), or as leaving_pid.
bool ref_dead(pid_t pid, const LinuxStat& s) { return exiting(s) || pid == leaving_pid; }

bool all_pids(std::vector<pid_t>* pids) {
  DIR* folder = opendir("/proc");
  if (!folder)
    return false;
  while (dirent* entry = readdir(folder)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec == std::errc() && *end == '\0' && pid > 0)
      pids->push_back(pid);
  }
  closedir(folder);
  return true;
}

int fail(int error) {
  errno = error;
  return -1;
}

// Whether the call that `f` governs fails now, counting it.
bool fails_now(Failure& f, pid_t about = 0) {
  if (f.error == 0 || (f.pid && about != f.pid))
    return false;
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  return true;
}

// The errno of a failure that has just struck, cleared unless it is sticky.
int strike(Failure& f) {
  const int error = f.error;
  if (!f.sticky)
    f.error = 0;
  return error;
}

}  // namespace
}  // namespace tolvane::darwin

using namespace tolvane::darwin;

// sysctl_prochandle (kern_sysctl.c): KERN_PROC_PID, KERN_PROC_PGRP and
// KERN_PROC_ALL over allproc and zombproc; without a buffer, the size of what
// is there now plus KERN_PROCSLOP; with one too small, what fits and ENOMEM.
// There is no KERN_PROC_SESSION: any other name is ENOTSUP.
extern "C" int sysctl(int* name, unsigned namelen, void* oldp, size_t* oldlenp, void*, size_t newlen) noexcept {
  if (namelen < 3 || name[0] != CTL_KERN || name[1] != KERN_PROC || newlen != 0 || !oldlenp)
    return fail(EINVAL);
  const int command = name[2];
  if (command != KERN_PROC_PID && command != KERN_PROC_PGRP && command != KERN_PROC_ALL)
    return fail(ENOTSUP);
  if (namelen != 4)
    return fail(EINVAL);
  auto* out = static_cast<kinfo_proc*>(oldp);
  if (command == KERN_PROC_PID) {
    if (fails_now(sysctl_pid_failure, static_cast<pid_t>(name[3])))
      return fail(strike(sysctl_pid_failure));
    // No allocation on this path: own_identity calls it before an exec.
    kinfo_proc info;
    int e = fill(static_cast<pid_t>(name[3]), &info);
    if (e == ESRCH) {
      *oldlenp = oldp ? 0 : PROC_SLOP * sizeof info;
      return 0;
    }
    if (e)
      return fail(e);
    if (!oldp) {
      *oldlenp = (1 + PROC_SLOP) * sizeof info;
      return 0;
    }
    if (*oldlenp < sizeof info) {
      *oldlenp = 0;
      return fail(ENOMEM);
    }
    *out = info;
    *oldlenp = sizeof info;
    return 0;
  }
  std::vector<pid_t> pids;
  if (!all_pids(&pids))
    return fail(errno);
  std::vector<kinfo_proc> table;
  for (pid_t pid : pids) {
    kinfo_proc info;
    int e = fill(pid, &info);
    if (e == ESRCH)
      continue;
    if (e)
      return fail(e);
    if (command == KERN_PROC_PGRP && info.kp_eproc.e_pgid != name[3])
      continue;
    table.push_back(info);
  }
  if (!oldp) {
    *oldlenp = (table.size() + PROC_SLOP) * sizeof(kinfo_proc);
    if (after_size_probe)
      after_size_probe();
    return 0;
  }
  const size_t room = *oldlenp / sizeof(kinfo_proc);
  const size_t copied = std::min(room, table.size());
  std::memcpy(out, table.data(), copied * sizeof(kinfo_proc));
  *oldlenp = copied * sizeof(kinfo_proc);
  return copied < table.size() ? fail(ENOMEM) : 0;
}

// getsid (kern_prot.c): proc_find, which refuses a process once
// proc_prepareexit has marked it P_REF_DEAD, long before it is a zombie.
extern "C" pid_t darwin_getsid(pid_t pid) noexcept {
  if (fails_now(getsid_failure))
    return fail(strike(getsid_failure));
  LinuxStat s;
  if (int e = read_linux_stat(pid == 0 ? getpid() : pid, &s))
    return fail(e);
  if (exiting(s) || pid == leaving_pid)
    return fail(ESRCH);
  return s.session;
}

// kill (bsd/kern/kern_sig.c), as Libc's kill makes it, asking for POSIX's
// answers (__kill(pid, sig, 1), sys/kill.c). For one process: proc_find,
// and one it refuses that pzfind finds on zombproc (where proc_prepareexit
// put it, with P_REF_DEAD) answers 0, for any caller and any signal, with no
// right to signal asked and nothing sent; else cansignal, which Linux's own
// check stands in for. For a group: killpg1, whose pgrp_iterate takes each
// member through proc_find, so that one past P_REF_DEAD is passed over, and
// whose filter passes over zombies; each other member is signalled where
// cansignal allows; with none signalled the answer is EPERM, though the
// group exists (pgrp_find finds it until its last member, a zombie too, is
// reaped), and ESRCH only when it has no member at all. Kill of 0 and -1 the
// code never asks for, and the layer refuses.
extern "C" int darwin_kill(pid_t pid, int sig) noexcept {
  if (sig < 0 || sig >= NSIG)
    return fail(EINVAL);
  if (pid > 0) {
    LinuxStat s;
    if (int e = read_linux_stat(pid, &s))
      return fail(e);
    if (ref_dead(pid, s))
      return 0;
    return ::kill(pid, sig);
  }
  if (pid >= -1)
    return fail(EINVAL);
  const pid_t group = -pid;
  std::vector<pid_t> pids;
  if (!all_pids(&pids))
    return fail(errno);
  bool members = false;
  int found = 0;
  for (pid_t member : pids) {
    LinuxStat s;
    if (read_linux_stat(member, &s) != 0 || s.group != group || (s.flags & LINUX_PF_KTHREAD))
      continue;
    members = true;
    if (zombie(s) || ref_dead(member, s))
      continue;
    if (::kill(member, sig) == 0)
      ++found;
  }
  if (found > 0)
    return 0;
  return fail(members ? EPERM : ESRCH);
}

// A kqueue polls readable once an event is ready (kqueue_select,
// kern_event.c). Here it is an eventfd that never becomes readable until a
// watch is added; the watch then takes its place as a pidfd, readable when
// Linux has closed the process's descriptors, as NOTE_EXIT follows
// fdt_invalidate. One watch a queue: all the code asks.
extern "C" int kqueue(void) noexcept {
  if (fails_now(kqueue_failure))
    return fail(strike(kqueue_failure));
  return static_cast<int>(syscall(SYS_eventfd2, 0, O_CLOEXEC));
}

// filt_procattach (kern_event.c): proc_find again, so a process already on
// its way out answers ESRCH; NOTE_EXIT alone asks no right to signal. With no
// room for events, kevent returns the change's error itself.
extern "C" int kevent(int kq, const struct kevent* changes, int nchanges, struct kevent*, int nevents,
                      const struct timespec*) noexcept {
  if (nchanges != 1 || nevents != 0 || changes->filter != EVFILT_PROC || !(changes->flags & EV_ADD) ||
      changes->fflags != NOTE_EXIT)
    return fail(EINVAL);
  const auto pid = static_cast<pid_t>(changes->ident);
  LinuxStat s;
  if (int e = read_linux_stat(pid, &s))
    return fail(e);
  if (exiting(s))
    return fail(ESRCH);
  const int watch = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (watch < 0)
    return -1;
  const int placed = dup3(watch, kq, O_CLOEXEC);
  const int e = errno;
  close(watch);
  return placed < 0 ? fail(e) : 0;
}

// dyld's _NSGetExecutablePath: the path into buf, or -1 with *bufsize set to
// the size needed (with its NUL). On macOS it is the path the process was
// started by, links and all: exec_add_apple_strings (kern_exec.c) hands dyld
// the path given to execve as "executable_path=", and dyld-1378's
// ProcessConfig::Process::getMainUnrealPath (DyldProcessConfig.cpp) drops a
// leading "./" from a relative one, puts the working directory before it (at
// its start; here at the call) and resolves nothing; APIs::_NSGetExecutablePath
// (DyldAPIs.cpp) returns that "unreal" path on macOS ("may be a symlink",
// rdar://74451681). Linux's AT_EXECFN is the same path given to execve;
// /proc/self/exe, resolved already, would hide a missing realpath.
extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize) noexcept {
  if (fails_now(executable_path_failure)) {
    strike(executable_path_failure);
    return -1;
  }
  char path[4096];
  const char* given = executable_path ? executable_path : reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (!given)
    return -1;
  size_t start = 0;
  if (given[0] != '/') {
    if (given[0] == '.' && given[1] == '/')
      given += 2;
    if (!getcwd(path, sizeof path - 1))
      return -1;
    start = std::strlen(path);
    path[start++] = '/';
  }
  const size_t length = std::strlen(given);
  ssize_t n = start + length < sizeof path ? static_cast<ssize_t>(start + length) : -1;
  if (n >= 0)
    std::memcpy(path + start, given, length);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path)
    return -1;
  if (static_cast<uint32_t>(n) + 1 > *bufsize) {
    *bufsize = static_cast<uint32_t>(n) + 1;
    return -1;
  }
  std::memcpy(buf, path, static_cast<size_t>(n));
  buf[n] = '\0';
  return 0;
}

// XNU's getxattr (bsd/vfs/vfs_syscalls.c): a position only for the resource
// fork, options among XATTR_NOFOLLOW. A Mac's attribute is kept here under
// "user.", where a copy from a Mac keeps it; Linux's ENODATA is ENOATTR.
extern "C" ssize_t darwin_getxattr(const char* path, const char* name, void* value, size_t size, uint32_t position,
                                   int options) noexcept {
  if (position != 0 || (options & ~XATTR_NOFOLLOW) != 0)
    return fail(EINVAL);
  char linux_name[256] = "user.";
  const size_t length = std::strlen(name);
  if (length + 6 > sizeof linux_name)
    return fail(ENAMETOOLONG);
  std::memcpy(linux_name + 5, name, length + 1);
  return (options & XATTR_NOFOLLOW) ? lgetxattr(path, linux_name, value, size)
                                    : ::getxattr(path, linux_name, value, size);
}

// issetugid (kern_prot.c: P_SUGID): Linux's AT_SECURE says the same of a
// set-user-ID or set-group-ID start.
extern "C" int issetugid(void) noexcept { return getauxval(AT_SECURE) != 0; }
