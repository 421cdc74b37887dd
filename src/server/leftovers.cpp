#include "server/leftovers.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "server/layout.h"
#include "server/pid_file.h"
#include "server/probes.h"

namespace tolvane {

void settle_leftovers() {
  for (const std::string& path : leftover_pid_files()) {
    Recorded left = read_pid(path);
    if (left.pid)
      left.identity = recorded_identity(*left.pid);
    if (!is_running(left)) {
      unlink(path.c_str());
      continue;
    }
    Recorded current = read_pid();
    if (current.error)
      continue;  // kept for a run that can tell what the PID file names
    if (!is_running(current) && rename(path.c_str(), PID_FILE.c_str()) == 0)
      continue;
    // Another server is on record: this one, started by a run that died, would
    // only fight it for the port.
    kill(-*left.pid, SIGTERM);
    unlink(path.c_str());
  }
}

}  // namespace tolvane
