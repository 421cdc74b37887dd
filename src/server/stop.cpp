#include "server/stop.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>

#include "server/layout.h"
#include "server/leftovers.h"
#include "base/os_error.h"
#include "server/pid_file.h"
#include "server/probes.h"
#include "server/process_table.h"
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

void pause_for(std::chrono::microseconds span) {
  timespec t = {static_cast<time_t>(span.count() / 1000000), static_cast<long>(span.count() % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Polls until group `pgid` has no member left that has not exited, for up to
// `limit`; whether it got there.
bool wait_for_end(pid_t pgid, std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  auto step = std::chrono::microseconds(250);
  for (;;) {
    if (!group_alive(pgid))
      return true;
    if (clock::now() >= deadline)
      return false;
    pause_for(step);
    step = std::min(step * 2, std::chrono::microseconds(20000));
  }
}

Reply stop_server() {
  settle_leftovers();
  Recorded recorded = read_pid();
  if (recorded.error)
    return failed(os_error(PID_FILE, recorded.error));  // the file may name a live server: kept
  if (!is_running(recorded)) {
    clear_pid();
    if (port_alive())
      return Reply{{{"ok", boolean(false)},
                    {"running", boolean(true)},
                    {"external", boolean(true)},
                    {"error", text(NOT_OURS)}}};
    return Reply{{{"ok", boolean(true)}, {"running", boolean(false)}}};
  }
  const pid_t pid = *recorded.pid;
  std::string err;
  if (!terminate(pid, &err))
    return Reply{{{"ok", boolean(false)}, {"error", text(std::move(err))}, {"pid", integer(pid)}}};
  // A recorded server leads its session, so its group's id is its own.
  if (!wait_for_end(pid, TERM_WAIT)) {
    kill(-pid, SIGKILL);
    if (!wait_for_end(pid, KILL_WAIT))
      return Reply{{{"ok", boolean(false)},
                    {"error", text("The server (PID " + std::to_string(pid) +
                                   ") did not end after SIGTERM and SIGKILL.")},
                    {"pid", integer(pid)}}};
  }
  clear_pid();
  return Reply{{{"ok", boolean(true)}, {"running", boolean(false)}, {"stopped_pid", integer(pid)}}};
}

}  // namespace

// Takes turns with starts, so that no start records a server between this
// run's reading of the PID file and its removal.
Reply stop() { return run_locked(stop_server); }

}  // namespace tolvane
