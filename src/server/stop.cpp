#include "server/stop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>
#include <vector>

#include "server/layout.h"
#include "server/leftovers.h"
#include "base/os_error.h"
#include "server/probes.h"
#include "server/process_table.h"
#include "server/readable.h"
#include "server/run_lock.h"

namespace tolvane {

namespace {

void pause_for(std::chrono::microseconds span) {
  timespec t = {static_cast<time_t>(span.count() / 1000000), static_cast<long>(span.count() % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// `sig` to the group that the proven server `pid` leads, else to `pid` alone;
// false with *err set when neither can be signalled. A group that has gone
// meanwhile is no failure; one that refuses is, though its leader has gone:
// its members are the server's still. Never names group 0 or 1.
bool signal_leader(pid_t pid, int sig, std::string* err) {
  if (pid <= 1)
    return true;
  if (kill(-pid, sig) == 0 || errno == ESRCH)
    return true;
  const int group_error = errno;
  if (kill(pid, sig) == 0)
    return true;
  *err = errno == ESRCH ? os_error("kill -" + std::to_string(pid), group_error)
                        : os_error("kill " + std::to_string(pid), errno);
  return false;
}

// `sig` to each of `groups`, process groups of session `sid`, but the
// leader's own; false with *err set when one refuses. A group belongs to one
// session, so the signal reaches no process outside it.
bool signal_groups(pid_t sid, const std::vector<pid_t>& groups, int sig, std::string* err) {
  for (pid_t group : groups) {
    if (group <= 1 || group == sid)
      continue;
    if (kill(-group, sig) != 0 && errno != ESRCH) {
      *err = os_error("kill -" + std::to_string(group), errno);
      return false;
    }
  }
  return true;
}

// signal_groups for every group of session `sid`, as the process table lists
// them just now; false with *err set when it cannot be read.
bool signal_other_groups(pid_t sid, int sig, std::string* err) {
  std::vector<SessionMember> members;
  if (!session_members(sid, &members, err))
    return false;
  std::vector<pid_t> groups;
  for (const SessionMember& member : members)
    groups.push_back(member.group);
  return signal_groups(sid, groups, sig, err);
}

enum class Waited { ended, running, cannot_tell };

// Waits up to `limit` until `recorded` names no running server: first on
// `watch` for the leader's exit, then polling (250 µs, doubling to 20 ms).
// Once the leader has gone, the session's other groups get `sig` once, from
// the same look at the process table that found them: one walk a wake-up.
Waited wait_for_end(const Recorded& recorded, int watch, int sig, std::chrono::milliseconds limit,
                    std::string* err) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  wait_readable(watch, limit);
  bool others_told = false;
  auto step = std::chrono::microseconds(250);
  for (;;) {
    Verdict now = is_running(recorded);
    if (now.answer == Answer::no)
      return Waited::ended;
    if (now.answer == Answer::yes && now.leader_ended && !others_told) {
      others_told = true;
      if (!signal_groups(*recorded.pid, now.groups, sig, err))
        return Waited::cannot_tell;
    }
    if (clock::now() >= deadline) {
      if (now.answer == Answer::cannot_tell) {
        *err = now.error;
        return Waited::cannot_tell;
      }
      return Waited::running;
    }
    pause_for(step);
    step = std::min(step * 2, std::chrono::microseconds(20000));
  }
}

Reply stop_server() {
  std::string err;
  if (!settle_leftovers(&err))
    return failed(std::move(err));
  Recorded recorded = read_pid();
  Verdict verdict = is_running(recorded);
  if (verdict.answer == Answer::cannot_tell)
    return failed(std::move(verdict.error));  // the file may name a live server: kept
  if (verdict.answer == Answer::no) {
    clear_pid();
    if (port_alive())
      return Reply{{{"ok", boolean(false)},
                    {"running", boolean(true)},
                    {"external", boolean(true)},
                    {"error", text(NOT_OURS)}}};
    return Reply{{{"ok", boolean(true)}, {"running", boolean(false)}}};
  }
  const pid_t pid = *recorded.pid;
  // The time rule tells a status what may be the server; it is never proof
  // enough for a signal.
  if (recorded.identity.empty())
    return Reply{{{"ok", boolean(false)},
                  {"error", text("PID " + std::to_string(pid) + " is not known to be the server: no identity was "
                                 "recorded for it (" + ID_FILE + "); if it is the server, end it yourself and remove " +
                                 PID_FILE)},
                  {"pid", integer(pid)}}};
  if (!end_server(recorded, &err))
    return Reply{{{"ok", boolean(false)}, {"error", text(std::move(err))}, {"pid", integer(pid)}}};
  clear_pid();
  return Reply{{{"ok", boolean(true)}, {"running", boolean(false)}, {"stopped_pid", integer(pid)}}};
}

}  // namespace

bool end_server(const Recorded& recorded, std::string* err) {
  const pid_t pid = *recorded.pid;
  // Opened before the proof below, so that what it watches is what was proven.
  const int watch = watch_exit(pid);
  const struct {
    int sig;
    std::chrono::milliseconds limit;
  } PHASES[] = {{SIGTERM, TERM_WAIT}, {SIGKILL, KILL_WAIT}};
  Waited waited = Waited::running;
  for (const auto& phase : PHASES) {
    // Proven again just before each signal: it may have ended, and its id
    // gone to another process, since the last look.
    Verdict proof = is_running(recorded);
    if (proof.answer == Answer::no) {
      waited = Waited::ended;
      break;
    }
    if (proof.answer == Answer::cannot_tell) {
      *err = std::move(proof.error);
      waited = Waited::cannot_tell;
      break;
    }
    // The leader's group first, which may outlive it; the session's other
    // groups once the leader has gone, and at SIGKILL.
    bool sent = signal_leader(pid, phase.sig, err);
    if (sent && (proof.leader_ended || phase.sig == SIGKILL))
      sent = signal_other_groups(pid, phase.sig, err);
    if (!sent) {
      waited = Waited::cannot_tell;
      break;
    }
    waited = wait_for_end(recorded, watch, phase.sig, phase.limit, err);
    if (waited != Waited::running)
      break;
  }
  if (watch >= 0)
    close(watch);
  if (waited == Waited::running)
    *err = "The server (PID " + std::to_string(pid) + ") did not end after SIGTERM and SIGKILL.";
  return waited == Waited::ended;
}

// Takes turns with starts, so that no start records a server between this
// run's reading of the PID file and its removal.
Reply stop() { return run_locked(stop_server); }

}  // namespace tolvane
