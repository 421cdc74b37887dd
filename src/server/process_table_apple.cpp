#include "server/process_table.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/proc.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <vector>

namespace tolvane {

// XNU keeps a process's start on the wall clock (p_starttime), fixed at fork,
// and hands it to anyone through sysctl, as ps reads it: unlike proc_pidinfo
// it does not refuse a process whose effective uid differs from ours. Not yet
// run on a Mac.
namespace {

bool read_process(pid_t pid, kinfo_proc* info) {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  size_t size = sizeof *info;
  return sysctl(name, 4, info, &size, nullptr, 0) == 0 && size == sizeof *info;  // 0: no such process
}

}  // namespace

std::optional<ProcessFacts> process_facts(pid_t pid) {
  kinfo_proc info;
  if (!read_process(pid, &info))
    return std::nullopt;
  using namespace std::chrono;
  const timeval& t = info.kp_proc.p_starttime;
  ProcessFacts facts;
  facts.started = WallTime(duration_cast<WallTime::duration>(seconds(t.tv_sec) + microseconds(t.tv_usec)));
  facts.ended = info.kp_proc.p_stat == SZOMB;
  facts.identity = std::to_string(t.tv_sec) + "." + std::to_string(t.tv_usec);
  return facts;
}

bool group_alive(pid_t pgid) {
  if (pgid <= 1 || (kill(-pgid, 0) != 0 && errno == ESRCH))
    return false;
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PGRP, static_cast<int>(pgid)};
  size_t size = 0;
  if (sysctl(name, 4, nullptr, &size, nullptr, 0) != 0)
    return true;
  // Room for a few that join between the two calls; more make the call fail,
  // and the next poll asks again.
  std::vector<kinfo_proc> members(size / sizeof(kinfo_proc) + 4);
  size = members.size() * sizeof(kinfo_proc);
  if (sysctl(name, 4, members.data(), &size, nullptr, 0) != 0)
    return true;
  for (size_t i = 0; i < size / sizeof(kinfo_proc); ++i)
    if (members[i].kp_proc.p_stat != SZOMB)
      return true;
  return false;
}
std::optional<WallTime> file_written(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return std::nullopt;
  using namespace std::chrono;
  const timespec& t = st.st_mtimespec;
  return WallTime(duration_cast<WallTime::duration>(seconds(t.tv_sec) + nanoseconds(t.tv_nsec)));
}

}  // namespace tolvane
