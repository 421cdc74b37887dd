#include "server/status.h"

#include "server/pid_file.h"
#include "server/probes.h"

namespace tolvane {

Reply status() {
  Recorded recorded = read_pid();  // one that cannot be read names no PID here
  if (is_running(recorded))
    return Reply{{{"ok", boolean(true)}, {"running", boolean(true)}, {"pid", integer(*recorded.pid)}}};
  if (port_alive())
    return Reply{{{"ok", boolean(true)},
                  {"running", boolean(true)},
                  {"pid", null()},
                  {"external", boolean(true)}}};
  return Reply{{{"ok", boolean(true)}, {"running", boolean(false)}, {"pid", null()}}};
}

}  // namespace tolvane
