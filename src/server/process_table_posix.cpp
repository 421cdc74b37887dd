#include "server/process_table.h"

#include <cerrno>
#include <csignal>
#include <sys/stat.h>

// Systems whose process table is not read here: no process's facts are known,
// so a PID file with a time or an identity names no server, and a group counts
// as alive while it can be signalled.
namespace tolvane {

std::optional<ProcessFacts> process_facts(pid_t) { return std::nullopt; }

bool group_alive(pid_t pgid) { return pgid > 1 && !(kill(-pgid, 0) != 0 && errno == ESRCH); }
std::optional<WallTime> file_written(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return std::nullopt;
  return WallTime(std::chrono::seconds(st.st_mtime));
}

}  // namespace tolvane
