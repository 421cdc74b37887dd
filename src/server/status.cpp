#include "server/status.h"

#include "server/pid_file.h"
#include "server/probes.h"

namespace tolvane {

Reply status() {
  Recorded recorded = read_pid();
  // A status that cannot tell says what it can: the server is not known to run.
  if (is_running(recorded).answer == Answer::yes)
    return Reply{{{"ok", boolean(true)}, {"running", boolean(true)}, {"pid", integer(*recorded.pid)}}};
  if (port_alive())
    return Reply{{{"ok", boolean(true)},
                  {"running", boolean(true)},
                  {"pid", null()},
                  {"external", boolean(true)}}};
  return Reply{{{"ok", boolean(true)}, {"running", boolean(false)}, {"pid", null()}}};
}

}  // namespace tolvane
