#include "server/stop.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "server/os_error.h"
#include "server/pid_file.h"
#include "server/probes.h"
#include "server/run_lock.h"

namespace tolvane {

namespace {

// SIGTERM to the group that `pid` leads, else to `pid` alone; false with *err
// set to the last failure. Never names process group 0 or 1.
bool terminate(pid_t pid, std::string* err) {
  pid_t group = getpgid(pid);
  if (group > 1 && kill(-group, SIGTERM) == 0)
    return true;
  if (kill(pid, SIGTERM) == 0)
    return true;
  *err = os_error("kill " + std::to_string(pid), errno);
  return false;
}

Reply stop_server() {
  std::optional<WallTime> written;
  std::optional<pid_t> pid = read_pid(&written);
  if (!is_running(pid, written)) {
    clear_pid();
    if (port_alive())
      return Reply{{{"ok", boolean(false)},
                    {"running", boolean(true)},
                    {"external", boolean(true)},
                    {"error", text(NOT_OURS)}}};
    return Reply{{{"ok", boolean(true)}, {"running", boolean(false)}}};
  }
  std::string err;
  if (!terminate(*pid, &err))
    return Reply{{{"ok", boolean(false)}, {"error", text(std::move(err))}, {"pid", integer(*pid)}}};
  clear_pid();
  return Reply{{{"ok", boolean(true)}, {"running", boolean(false)}, {"stopped_pid", integer(*pid)}}};
}

}  // namespace

// Takes turns with starts, so that no start records a server between this
// run's reading of the PID file and its removal.
Reply stop() { return run_locked(stop_server); }

}  // namespace tolvane
