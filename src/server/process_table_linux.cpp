#include "server/process_table.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane {

namespace {

WallTime wall_time(const timespec& t) {
  using namespace std::chrono;
  return WallTime(duration_cast<WallTime::duration>(seconds(t.tv_sec) + nanoseconds(t.tv_nsec)));
}

}  // namespace

namespace {

// The start of a small file's text, NUL-terminated; its length, or -1.
ssize_t read_small(const char* path, char* text, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  ssize_t n;
  do
    n = read(fd, text, size - 1);
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0)
    return -1;
  text[n] = '\0';
  return n;
}

// The fields of /proc/PID/stat that tell a process apart.
struct Stat {
  char state = '?';
  pid_t group = 0;
  unsigned long long start_ticks = 0;  // since boot, in clock ticks
};

std::optional<Stat> read_stat(pid_t pid) {
  char path[32] = "/proc/";
  char* end = std::to_chars(path + 6, path + sizeof path - 6, pid).ptr;
  std::memcpy(end, "/stat", 6);
  char text[1024];
  ssize_t n = read_small(path, text, sizeof text);
  if (n <= 0)
    return std::nullopt;
  // The command name in field 2 may hold blanks and parentheses: count from
  // the last ')'.
  const char* field = std::strrchr(text, ')');
  if (!field)
    return std::nullopt;
  ++field;
  Stat stat;
  const char* stop = text + n;
  for (int i = 3; i <= 22; ++i) {
    while (*field == ' ')
      ++field;
    if (i == 3)
      stat.state = *field;
    if (i == 5)
      std::from_chars(field, stop, stat.group);
    if (i == 22) {
      auto [after, ec] = std::from_chars(field, stop, stat.start_ticks);
      if (ec != std::errc() || after == field)
        return std::nullopt;
    }
    while (*field && *field != ' ')
      ++field;
  }
  return stat;
}

bool has_ended(char state) { return state == 'Z' || state == 'X'; }

// This boot's id: with the start ticks it names one process of one boot.
const std::string& boot_id() {
  static const std::string id = [] {
    char text[64];
    ssize_t n = read_small("/proc/sys/kernel/random/boot_id", text, sizeof text);
    std::string out = n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }();
  return id;
}

}  // namespace

// Linux counts a process's start in clock ticks since boot (field 22 of
// /proc/PID/stat), on the clock that goes on during suspend; the wall clock's
// distance from that clock places it. That distance moves when the wall clock
// is stepped, which is why the identity holds the ticks themselves.
std::optional<ProcessFacts> process_facts(pid_t pid) {
  std::optional<Stat> stat = read_stat(pid);
  long per_second = sysconf(_SC_CLK_TCK);
  if (!stat || per_second <= 0)
    return std::nullopt;
  timespec real, boot;
  if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return std::nullopt;
  const auto per = static_cast<unsigned long long>(per_second);
  const timespec since_boot = {static_cast<time_t>(stat->start_ticks / per),
                               static_cast<long>(stat->start_ticks % per * 1000000000ULL / per)};
  ProcessFacts facts;
  facts.started =
      wall_time(real) - wall_time(boot).time_since_epoch() + wall_time(since_boot).time_since_epoch();
  facts.ended = has_ended(stat->state);
  facts.identity = boot_id() + ":" + std::to_string(stat->start_ticks);
  return facts;
}

bool group_alive(pid_t pgid) {
  if (pgid <= 1 || (kill(-pgid, 0) != 0 && errno == ESRCH))
    return false;
  // kill(-pgid, 0) also succeeds for zombies; the table tells them apart. The
  // leader, asked first, spares a walk through every process while it runs.
  std::optional<Stat> leader = read_stat(pgid);
  if (leader && !has_ended(leader->state))
    return true;
  DIR* proc = opendir("/proc");
  if (!proc)
    return true;
  bool alive = false;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec != std::errc() || *end != '\0' || pid == pgid)
      continue;
    std::optional<Stat> stat = read_stat(pid);
    if (stat && stat->group == pgid && !has_ended(stat->state)) {
      alive = true;
      break;
    }
  }
  closedir(proc);
  return alive;
}
std::optional<WallTime> file_written(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return std::nullopt;
  return wall_time(st.st_mtim);
}

}  // namespace tolvane
