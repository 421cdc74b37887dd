#include "server/start.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "server/layout.h"
#include "server/os_error.h"
#include "server/pid_file.h"
#include "server/probes.h"
#include "server/run_lock.h"
#include "server/spawn.h"

namespace tolvane {

namespace {

Reply start_server() {
  std::optional<WallTime> written;
  std::optional<pid_t> recorded = read_pid(&written);
  if (is_running(recorded, written))
    return Reply{{{"ok", boolean(true)},
                  {"running", boolean(true)},
                  {"pid", integer(*recorded)},
                  {"already_running", boolean(true)}}};
  if (port_alive())
    return Reply{{{"ok", boolean(true)},
                  {"running", boolean(true)},
                  {"pid", null()},
                  {"already_running", boolean(true)},
                  {"external", boolean(true)}}};

  int log = open(LOG_FILE.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log < 0)
    return failed(os_error(LOG_FILE, errno));
  std::string err;
  pid_t child = spawn_detached(SERVER_CMD, REPO, log, &err);
  close(log);
  if (child == 0)
    return failed(std::move(err));
  if (!write_pid(PID_FILE, child, &err))
    return failed(std::move(err));
  return Reply{{{"ok", boolean(true)},
                {"running", boolean(true)},
                {"pid", integer(child)},
                {"launched_via", text(SERVER_CMD.front())}}};
}

}  // namespace

// Runs that overlap take turns: of several starts at once, one starts the
// server and the others find it recorded.
Reply start() { return run_locked(start_server); }

}  // namespace tolvane
