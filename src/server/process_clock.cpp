#include "server/process_clock.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__) && __has_include(<libproc.h>)
#include <libproc.h>
#define TOLVANE_LIBPROC 1
#elif defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace tolvane {

namespace {

WallTime wall_time(const timespec& t) {
  using namespace std::chrono;
  return WallTime(duration_cast<WallTime::duration>(seconds(t.tv_sec) + nanoseconds(t.tv_nsec)));
}

}  // namespace

#if defined(__APPLE__)
// XNU keeps a process's start on the wall clock already (p_start), and hands
// it out through proc_pidinfo's BSD info. Not yet run on a Mac.
#if defined(TOLVANE_LIBPROC)
std::optional<WallTime> process_started(pid_t pid) {
  proc_bsdinfo info;
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info))
    return std::nullopt;
  using namespace std::chrono;
  return WallTime(duration_cast<WallTime::duration>(seconds(info.pbi_start_tvsec) +
                                                    microseconds(info.pbi_start_tvusec)));
}
#else
// SDKs without libproc.h (the cross-build's) reach the same field through sysctl.
std::optional<WallTime> process_started(pid_t pid) {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info;
  size_t size = sizeof info;
  if (sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size != sizeof info)
    return std::nullopt;  // a size of 0: no such process
  using namespace std::chrono;
  const timeval& t = info.kp_proc.p_starttime;
  return WallTime(duration_cast<WallTime::duration>(seconds(t.tv_sec) + microseconds(t.tv_usec)));
}
#endif
#elif defined(__linux__)
// Linux counts a process's start in clock ticks since boot (field 22 of
// /proc/PID/stat), on the clock that goes on during suspend; the wall clock's
// distance from that clock places it.
std::optional<WallTime> process_started(pid_t pid) {
  char path[32] = "/proc/";
  char* end = std::to_chars(path + 6, path + sizeof path - 6, pid).ptr;
  std::memcpy(end, "/stat", 6);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  char text[1024];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0)
    return std::nullopt;
  text[n] = '\0';
  // The command name in field 2 may hold blanks and parentheses: count from
  // the last ')'.
  const char* field = nullptr;
  for (const char* p = text; *p; ++p)
    if (*p == ')')
      field = p + 1;
  if (!field)
    return std::nullopt;
  for (int i = 3; i < 22; ++i) {
    while (*field == ' ')
      ++field;
    while (*field && *field != ' ')
      ++field;
  }
  while (*field == ' ')
    ++field;
  unsigned long long ticks = 0;
  auto [stop, ec] = std::from_chars(field, text + n, ticks);
  long per_second = sysconf(_SC_CLK_TCK);
  if (ec != std::errc() || stop == field || per_second <= 0)
    return std::nullopt;
  timespec real, boot;
  if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return std::nullopt;
  const auto per = static_cast<unsigned long long>(per_second);
  const timespec since_boot = {static_cast<time_t>(ticks / per),
                               static_cast<long>(ticks % per * 1000000000ULL / per)};
  return wall_time(real) - wall_time(boot).time_since_epoch() + wall_time(since_boot).time_since_epoch();
}
#else
std::optional<WallTime> process_started(pid_t) { return std::nullopt; }
#endif

std::optional<WallTime> file_written(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return std::nullopt;
#if defined(__APPLE__)
  return wall_time(st.st_mtimespec);
#elif defined(__linux__)
  return wall_time(st.st_mtim);
#else
  return wall_time(timespec{st.st_mtime, 0});
#endif
}

}  // namespace tolvane
