#include "server/process_table.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/os_error.h"

namespace tolvane {

namespace {

WallTime wall_time(const timespec& t) {
  using namespace std::chrono;
  return WallTime(duration_cast<WallTime::duration>(seconds(t.tv_sec) + nanoseconds(t.tv_nsec)));
}

// The kernel's PF_EXITING, in field 9 of /proc/PID/stat: set as a process
// begins to exit, before it lets go of its memory and its descriptors.
constexpr unsigned long PROCESS_EXITING = 0x4;

// The fields of /proc/PID/stat that tell a process apart.
struct Stat {
  const char* name = nullptr;  // the command name, inside the text read
  size_t name_size = 0;
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
  unsigned long flags = 0;
  long threads = 0;                    // the thread group's, the leader's own among them
  unsigned long long start_ticks = 0;  // since boot, in clock ticks
};

template <typename T>
bool whole_number(const char* at, const char* stop, T* value) {
  auto [end, ec] = std::from_chars(at, stop, *value);
  return ec == std::errc() && end != at;
}

// Parses the text of a stat file; false when it is not one. Async-signal-safe.
bool parse_stat(const char* text, size_t n, Stat* stat) {
  // The command name in field 2 may hold blanks and parentheses: count from
  // the last ')'.
  const char* field = nullptr;
  for (size_t i = n; i > 0; --i)
    if (text[i - 1] == ')') {
      field = text + i;
      break;
    }
  const char* paren = static_cast<const char*>(std::memchr(text, '(', n));
  if (!field || !paren || paren + 1 > field - 1)
    return false;
  stat->name = paren + 1;
  stat->name_size = static_cast<size_t>(field - 1 - stat->name);
  const char* stop = text + n;
  for (int i = 3; i <= 22; ++i) {
    while (field < stop && *field == ' ')
      ++field;
    if (field >= stop)
      return false;
    bool read = true;
    if (i == 3)
      stat->state = *field;
    if (i == 5)
      read = whole_number(field, stop, &stat->group);
    if (i == 6)
      read = whole_number(field, stop, &stat->session);
    if (i == 9)
      read = whole_number(field, stop, &stat->flags);
    if (i == 20)
      read = whole_number(field, stop, &stat->threads);
    if (i == 22)
      read = whole_number(field, stop, &stat->start_ticks);
    if (!read)
      return false;
    while (field < stop && *field != ' ')
      ++field;
  }
  return true;
}

// Reads up to size bytes of the file `name` under `folder` (AT_FDCWD: a full
// path); its length, or minus the errno. Async-signal-safe.
ssize_t read_small(int folder, const char* name, char* text, size_t size) {
  int fd = openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -errno;
  ssize_t n;
  do
    n = read(fd, text, size);
  while (n < 0 && errno == EINTR);
  int e = errno;
  close(fd);
  return n < 0 ? -e : n;
}

// A process that went away between the look and the read.
bool is_gone(int error) { return error == ENOENT || error == ESRCH; }

// The leader of a thread group whose other threads run on: it called
// pthread_exit, and the kernel shows it as a zombie (its own thread is done)
// while num_threads, from the same read, counts the others. Its process runs
// its program still and holds its descriptors, which the last thread closes.
bool others_run(const Stat& stat) { return (stat.state == 'Z' || stat.state == 'X') && stat.threads > 1; }

// PF_EXITING comes before exit_files closes the descriptors (do_exit), the
// zombie after it: a process on its way out may hold the port still. The
// flags and the state are the leader's thread's, so a leader whose own thread
// has exited says nothing of the others.
bool is_exiting(const Stat& stat) {
  if (others_run(stat))
    return false;
  return stat.state == 'Z' || stat.state == 'X' || (stat.flags & PROCESS_EXITING) != 0;
}

bool has_ended(const Stat& stat) { return (stat.state == 'Z' || stat.state == 'X') && !others_run(stat); }

// The stat of `pid` read under `folder` as "PID/stat" (or from /proc): true
// with *stat; false with *error 0 when there is no such process, else the errno.
bool read_stat(int folder, pid_t pid, Stat* stat, int* error, std::string* name = nullptr) {
  char path[40] = "/proc/";
  char* at = folder == AT_FDCWD ? path + 6 : path;
  char* end = std::to_chars(at, path + sizeof path - 8, pid).ptr;
  std::memcpy(end, "/stat", 6);
  char text[1024];
  ssize_t n = read_small(folder, path, text, sizeof text);
  *error = 0;
  if (n < 0 && is_gone(static_cast<int>(-n)))
    return false;
  if (n < 0) {
    *error = static_cast<int>(-n);
    return false;
  }
  if (n == 0)
    return false;  // an entry with nothing in it: gone while read
  if (!parse_stat(text, static_cast<size_t>(n), stat)) {
    *error = EIO;
    return false;
  }
  if (name)
    name->assign(stat->name, stat->name_size);
  stat->name = nullptr;  // it pointed into this frame
  return true;
}

std::string stat_path(pid_t pid) { return "/proc/" + std::to_string(pid) + "/stat"; }

constexpr const char* BOOT_ID = "/proc/sys/kernel/random/boot_id";

// The boot id, once read; a failed read is tried again by the next caller.
std::string cached_boot;

std::string identity_of(const std::string& boot, unsigned long long ticks) {
  return boot + std::to_string(ticks);
}

}  // namespace

const char* const OWN_IDENTITY_SOURCE = "/proc/self/stat";

bool boot_part(std::string* part, std::string* err) {
  if (cached_boot.empty()) {
    char text[64];
    ssize_t n = read_small(AT_FDCWD, BOOT_ID, text, sizeof text);
    if (n < 0) {
      *err = os_error(BOOT_ID, static_cast<int>(-n));
      return false;
    }
    std::string id(text, static_cast<size_t>(n));
    while (!id.empty() && id.back() == '\n')
      id.pop_back();
    if (id.empty()) {
      *err = os_error(BOOT_ID, EIO);
      return false;
    }
    cached_boot = id + ":";
  }
  *part = cached_boot;
  return true;
}

int own_identity(const std::string& boot, char* buf, size_t size) {
  char text[1024];
  ssize_t n = read_small(AT_FDCWD, OWN_IDENTITY_SOURCE, text, sizeof text);
  if (n < 0)
    return static_cast<int>(n);
  Stat stat;
  if (!parse_stat(text, static_cast<size_t>(n), &stat))
    return -EIO;
  if (boot.size() + 24 > size)
    return -ENAMETOOLONG;
  std::memcpy(buf, boot.data(), boot.size());
  char* end = std::to_chars(buf + boot.size(), buf + size, stat.start_ticks).ptr;
  return static_cast<int>(end - buf);
}

// Linux counts a process's start in clock ticks since boot (field 22 of
// /proc/PID/stat), on the clock that goes on during suspend; the wall clock's
// distance from that clock places it. That distance moves when the wall clock
// is stepped, which is why the identity holds the ticks themselves.
std::optional<ProcessFacts> process_facts(pid_t pid, std::string* err) {
  err->clear();
  Stat stat;
  int error = 0;
  std::string name;
  if (!read_stat(AT_FDCWD, pid, &stat, &error, &name)) {
    if (error)
      *err = os_error(stat_path(pid), error);
    return std::nullopt;
  }
  std::string boot;
  if (!boot_part(&boot, err))
    return std::nullopt;
  long per_second = sysconf(_SC_CLK_TCK);
  timespec real, since;
  if (per_second <= 0 || clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &since) != 0) {
    *err = os_error("clock_gettime", per_second <= 0 ? EINVAL : errno);
    return std::nullopt;
  }
  const auto per = static_cast<unsigned long long>(per_second);
  const timespec began = {static_cast<time_t>(stat.start_ticks / per),
                          static_cast<long>(stat.start_ticks % per * 1000000000ULL / per)};
  ProcessFacts facts;
  facts.started = wall_time(real) - wall_time(since).time_since_epoch() + wall_time(began).time_since_epoch();
  facts.exiting = is_exiting(stat);
  facts.ended = has_ended(stat);
  facts.group = stat.group;
  facts.session = stat.session;
  facts.name = std::move(name);
  facts.identity = identity_of(boot, stat.start_ticks);
  return facts;
}

// /proc/PID belongs to the process's effective user.
std::optional<uid_t> process_owner(pid_t pid) {
  struct stat st;
  if (pid <= 0 || stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0)
    return std::nullopt;
  return st.st_uid;
}

// One pass over /proc, asking each entry's session with getsid (one system
// call, no file opened): only the session's own members have their stat read,
// relative to the folder. A process on the machine costs its directory entry
// and one getsid; Linux has no call that lists a session's members. Kernel
// threads have session 0 and fall out. Linux tells the session of every
// process until it is reaped, those on their way out among them: none is
// waited for.
bool session_members(pid_t sid, std::vector<SessionMember>* members, std::string* err,
                     std::chrono::steady_clock::time_point) {
  members->clear();
  std::string boot;
  if (!boot_part(&boot, err))
    return false;
  const int folder = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    *err = os_error("/proc", errno);
    return false;
  }
  // getdents64 into a page of its own, rather than readdir's 32 KiB from the
  // heap: a page fault is most of what a small walk costs.
  alignas(dirent64) char entries[4096];
  bool whole = true;
  for (;;) {
    const ssize_t n = getdents64(folder, entries, sizeof entries);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *err = os_error("/proc", errno);
      whole = false;
      break;
    }
    if (n == 0)
      break;
    for (ssize_t at = 0; whole && at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] < '1' || name[0] > '9')
        continue;
      pid_t pid = 0;
      auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
      if (ec != std::errc() || *end != '\0')
        continue;
      // Linux answers getsid for any process of the namespace (no check of the
      // caller's session); a security module may refuse, and then stat is asked.
      const pid_t its = getsid(pid);
      if (its < 0 && errno == ESRCH)
        continue;
      if (its >= 0 && its != sid)
        continue;
      Stat stat;
      int error = 0;
      if (!read_stat(folder, pid, &stat, &error)) {
        if (error == 0)
          continue;
        *err = os_error(stat_path(pid), error);
        whole = false;
        break;
      }
      if (stat.session == sid && !has_ended(stat))
        members->push_back({stat.group, identity_of(boot, stat.start_ticks)});
    }
    if (!whole)
      break;
  }
  close(folder);
  return whole;
}

// Linux's kill(-group) (__kill_pgrp_info) signals every member it may, those
// on their way out and zombies among them, and answers 0 when it reached one:
// a group whose members are all leaving is signalled, never refused.
int signal_group(pid_t group, int sig, std::string* err) {
  if (kill(-group, sig) == 0)
    return 0;
  const int error = errno;
  if (error != ESRCH)
    *err = os_error("kill -" + std::to_string(group), error);
  return error;
}

bool began_no_earlier(std::string_view later, std::string_view earlier) {
  size_t a = later.rfind(':'), b = earlier.rfind(':');
  if (a == std::string_view::npos || b == std::string_view::npos || later.substr(0, a) != earlier.substr(0, b))
    return false;
  unsigned long long x = 0, y = 0;
  auto r1 = std::from_chars(later.data() + a + 1, later.data() + later.size(), x);
  auto r2 = std::from_chars(earlier.data() + b + 1, earlier.data() + earlier.size(), y);
  return r1.ec == std::errc() && r2.ec == std::errc() && x >= y;
}

int watch_exit(pid_t pid) {
#if defined(SYS_pidfd_open)
  // Linux 5.3 and later; ENOSYS before, and the caller polls instead.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

WallTime file_written(const struct stat& st) { return wall_time(st.st_mtim); }

}  // namespace tolvane
