#include "tools/install_host/check/running.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "base/files.h"

namespace tolvane::install_host {

namespace {

// This user's main processes named `name`, with their PATH and profile:
// /proc/PID/comm is the command name (15 bytes at most, as `name` is);
// /proc/PID/cmdline its arguments, where a Chromium child has --type= and a
// Firefox one -contentproc; /proc/PID/environ the environment it was started
// with, readable by its own user.
std::vector<RunningPath> browser_processes(std::string_view name) {
  std::vector<RunningPath> found;
  DIR* proc = opendir("/proc");
  if (!proc)
    return found;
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
    RunningPath p;
    p.pid = static_cast<pid_t>(std::atoi(entry->d_name));
    const std::string cmdline = read_text(folder + "/cmdline", 1 << 20);
    bool child = false;
    for (size_t at = 0; at < cmdline.size();) {
      const size_t end = std::min(cmdline.find('\0', at), cmdline.size());
      const std::string_view arg(cmdline.data() + at, end - at);
      const size_t next_end = end < cmdline.size() ? std::min(cmdline.find('\0', end + 1), cmdline.size()) : end;
      const std::string_view next = end < cmdline.size() ? std::string_view(cmdline.data() + end + 1, next_end - end - 1)
                                                         : std::string_view();
      if (arg.rfind("--type=", 0) == 0 || arg == "-contentproc")
        child = true;
      else if (arg.rfind("--user-data-dir=", 0) == 0)
        p.profile = arg.substr(16);
      else if (arg == "--user-data-dir" || arg == "-profile" || arg == "--profile")
        p.profile = next;
      at = end + 1;
    }
    if (child)
      continue;
    const std::string environment = read_text(folder + "/environ", 1 << 20);
    bool has_path = false;
    for (size_t at = 0; at < environment.size();) {
      const size_t end = std::min(environment.find('\0', at), environment.size());
      if (environment.compare(at, 5, "PATH=") == 0) {
        p.path = environment.substr(at + 5, end - at - 5);
        has_path = true;
      } else if (environment.compare(at, 5, "HOME=") == 0) {
        p.home = environment.substr(at + 5, end - at - 5);
      } else if (environment.compare(at, 6, "PYTHON") == 0) {
        p.python.push_back(environment.substr(at, end - at));
      }
      at = end + 1;
    }
    if (has_path)
      found.push_back(p);
  }
  closedir(proc);
  return found;
}

}  // namespace

std::optional<RunningPath> running_path(std::string_view name, const std::string& profile, const std::string& home) {
  std::vector<RunningPath> all = browser_processes(name);
  if (all.empty())
    return std::nullopt;
  // A browser started with this home is the one whose hosts read its files;
  // one of another home (a test's, another desktop session's) only where
  // none is.
  std::vector<RunningPath> mine;
  for (const RunningPath& p : all)
    if (!home.empty() && p.home == home)
      mine.push_back(p);
  const std::vector<RunningPath>& pool = mine.empty() ? all : mine;
  RunningPath chosen = pool.front();
  for (const RunningPath& p : pool)
    if (p.profile == profile ||
        (!profile.empty() && !p.profile.empty() && !real_path(profile).empty() &&
         real_path(p.profile) == real_path(profile))) {
      chosen = p;
      break;
    }
  for (const RunningPath& p : all)
    chosen.others = chosen.others || p.path != chosen.path;
  return chosen;
}

std::vector<RunningPath> running_browsers(std::string_view name) { return browser_processes(name); }

std::vector<RunningPath> running_profiles(std::string_view name) {
  std::vector<RunningPath> out;
  for (const RunningPath& p : browser_processes(name)) {
    if (p.profile.empty())
      continue;
    bool seen = false;
    for (const RunningPath& q : out)
      seen = seen || q.profile == p.profile;
    if (!seen)
      out.push_back(p);
  }
  return out;
}

std::optional<Listener> port_listener(int port) { return tolvane::port_listener(port); }

bool adopt_orphans() { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

}  // namespace tolvane::install_host
