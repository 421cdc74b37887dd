#include "server/status.h"

#include "server/pid_file.h"
#include "server/probes.h"

namespace tolvane {

Reply status() {
  std::optional<WallTime> written;
  std::optional<pid_t> pid = read_pid(&written);
  if (is_running(pid, written))
    return Reply{{{"ok", boolean(true)}, {"running", boolean(true)}, {"pid", integer(*pid)}}};
  if (port_alive())
    return Reply{{{"ok", boolean(true)},
                  {"running", boolean(true)},
                  {"pid", null()},
                  {"external", boolean(true)}}};
  return Reply{{{"ok", boolean(true)}, {"running", boolean(false)}, {"pid", null()}}};
}

}  // namespace tolvane
