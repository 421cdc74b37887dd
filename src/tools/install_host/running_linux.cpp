#include "tools/install_host/running.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::install_host {

namespace {

// Up to `limit` bytes of the file at `path`; "" when it cannot be read.
std::string read_text(const std::string& path, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  std::string text;
  char buf[4096];
  for (ssize_t n; text.size() < limit && (n = read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

}  // namespace

// /proc/PID/comm is the command name (15 bytes at most, as `name` is);
// /proc/PID/environ, the environment the process was started with, readable
// by its own user.
std::optional<RunningPath> running_path(std::string_view name) {
  DIR* proc = opendir("/proc");
  if (!proc)
    return std::nullopt;
  std::optional<RunningPath> found;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
      continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    std::string comm = read_text(folder + "/comm", 64);
    if (!comm.empty() && comm.back() == '\n')
      comm.pop_back();
    struct stat st;
    if (comm != name || stat(folder.c_str(), &st) != 0 || st.st_uid != getuid())
      continue;
    const std::string environment = read_text(folder + "/environ", 1 << 20);
    for (size_t at = 0; at < environment.size();) {
      const size_t end = std::min(environment.find('\0', at), environment.size());
      if (environment.compare(at, 5, "PATH=") == 0) {
        found = RunningPath{static_cast<pid_t>(std::atoi(entry->d_name)), environment.substr(at + 5, end - at - 5)};
        break;
      }
      at = end + 1;
    }
    if (found)
      break;
  }
  closedir(proc);
  return found;
}

}  // namespace tolvane::install_host
