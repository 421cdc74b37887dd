#include "tools/install_host/check/running.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvane::install_host {

// A browser opened from the Dock or Finder has launchd's PATH, which --check
// takes on a Mac; another process's environment (sysctl KERN_PROCARGS2) is
// not read.
std::optional<RunningPath> running_path(std::string_view, const std::string&, const std::string&) {
  return std::nullopt;
}

std::vector<RunningPath> running_profiles(std::string_view) { return {}; }

std::vector<RunningPath> running_browsers(std::string_view) { return {}; }

// XNU has no subreaper: an orphan goes to launchd, and its exit status with it.
bool adopt_orphans() { return false; }

// XNU lists another process's sockets through proc_pidinfo, as lsof does
// (Apple's /usr/sbin/lsof, on every Mac; /usr/bin/lsof where the Darwin
// layer runs this on Linux); its -F output gives the PID (p), the command (c)
// and the user's id (u), one field a line. Not yet run on a Mac.
std::optional<Listener> port_listener(int port) {
  const std::string command = "PATH=/usr/sbin:/usr/bin lsof -nP -iTCP:" + std::to_string(port) +
                              " -sTCP:LISTEN -Fpcu 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (!out)
    return std::nullopt;
  std::optional<Listener> found;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    std::string field(line);
    if (!field.empty() && field.back() == '\n')
      field.pop_back();
    if (field.size() < 2)
      continue;
    if (field[0] == 'p' && !found)
      found = Listener{static_cast<pid_t>(std::atoi(field.c_str() + 1)), {}, std::nullopt};
    else if (found && field[0] == 'c' && found->program.empty())
      found->program = field.substr(1);
    else if (found && field[0] == 'u' && !found->uid)
      found->uid = static_cast<uid_t>(std::atol(field.c_str() + 1));
  }
  pclose(out);
  return found;
}

}  // namespace tolvane::install_host
