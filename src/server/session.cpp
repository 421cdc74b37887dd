#include "server/session.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "base/os_error.h"
#include "server/process_table.h"
#include "server/readable.h"
#include "server/run_lock.h"
#include "server/trust.h"

namespace tolvane {

namespace {

Session cannot_tell(std::string error) { return {{Answer::cannot_tell, std::move(error)}, false, {}}; }

// No: the recorded server has ended, and nothing of its session is left.
Session ended_session() { return {{Answer::no, {}}, false, {}, true}; }

using Clock = std::chrono::steady_clock;

// Whether session `sid`, whose recorded leader of `identity` has ended, still
// has members, every one begun after it. The id of a session with members is
// handed to no new process (Linux frees a pid only when no process uses it
// as any kind of id; XNU's forkproc skips ids of live groups and sessions), so they are the
// server's own: workers it left, still serving. A member on its way out
// whose session the system no longer tells is waited for until `until`.
Session session_outlives_leader(pid_t sid, const std::string& identity, Clock::time_point until) {
  std::vector<SessionMember> members;
  std::string err;
  if (!session_members(sid, &members, &err, until))
    return cannot_tell(std::move(err));
  if (members.empty())
    return ended_session();
  Session session = {{Answer::yes, {}}, true, {}};
  for (const SessionMember& member : members) {
    // A session of that id begun before the server is another's: the
    // server's own has ended.
    if (!began_no_earlier(member.identity, identity))
      return ended_session();
    if (std::find(session.groups.begin(), session.groups.end(), member.group) == session.groups.end())
      session.groups.push_back(member.group);
  }
  return session;
}

// `sig` to the group that the proven server `pid` leads, else to `pid` alone;
// false with *err set when neither can be signalled. A group that has gone
// meanwhile, or whose members are all on their way out, is no failure; one
// that refuses is, though its leader has gone: its members are the
// server's still. Never names group 0 or 1.
bool signal_leader(pid_t pid, int sig, std::string* err) {
  if (pid <= 1)
    return true;
  std::string group_err;
  const int group_error = signal_group(pid, sig, &group_err);
  if (group_error == 0 || group_error == ESRCH)
    return true;
  if (kill(pid, sig) == 0)
    return true;
  *err = errno == ESRCH ? std::move(group_err) : os_error("kill " + std::to_string(pid), errno);
  return false;
}

// `sig` to each of `groups`, process groups of session `sid`, but the
// leader's own; false with *err set when one refuses. A group belongs to one
// session, so the signal reaches no process outside it.
bool signal_groups(pid_t sid, const std::vector<pid_t>& groups, int sig, std::string* err) {
  for (pid_t group : groups) {
    if (group <= 1 || group == sid)
      continue;
    const int error = signal_group(group, sig, err);
    if (error != 0 && error != ESRCH)
      return false;
  }
  return true;
}

// signal_groups for every group of session `sid`, as the process table lists
// them just now; false with *err set when it cannot be read, or a member on
// its way out cannot be placed by `until`.
bool signal_other_groups(pid_t sid, int sig, Clock::time_point until, std::string* err) {
  std::vector<SessionMember> members;
  if (!session_members(sid, &members, err, until))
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
  const auto deadline = Clock::now() + limit;
  wait_readable(watch, limit);
  bool others_told = false;
  auto step = std::chrono::microseconds(250);
  for (;;) {
    const Session now = look_at_session(recorded, deadline);
    if (now.verdict.answer == Answer::no)
      return Waited::ended;
    if (now.verdict.answer == Answer::yes && now.leader_ended && !others_told) {
      others_told = true;
      if (!signal_groups(*recorded.pid, now.groups, sig, err))
        return Waited::cannot_tell;
    }
    if (Clock::now() >= deadline) {
      if (now.verdict.answer == Answer::cannot_tell) {
        *err = now.verdict.error;
        return Waited::cannot_tell;
      }
      return Waited::running;
    }
    pause_for(step);
    step = std::min(step * 2, std::chrono::microseconds(20000));
  }
}

}  // namespace

// A look outside a stop's wait is bounded as a start's wait for its lock is.
Session look_at_session(const Recorded& recorded) { return look_at_session(recorded, Clock::now() + LOCK_WAIT); }

Session look_at_session(const Recorded& recorded, Clock::time_point until) {
  if (!recorded.error.empty())
    return cannot_tell(recorded.error);
  // PID 1 is never a server of ours, and signalling its group would reach
  // every process; it is refused before any call names it.
  if (!recorded.pid || *recorded.pid <= 1)
    return {};
  // An identity file that records no identity for this PID (another PID's, a
  // garbled text, another user's file) is a mismatch, never a lack of one.
  if (recorded.identity.empty() && recorded.identity_file)
    return {};
  const pid_t pid = *recorded.pid;
  std::string err;
  std::optional<ProcessFacts> facts = process_facts(pid, &err);
  if (!err.empty())
    return cannot_tell(std::move(err));
  // A leader on its way out is still the server until its descriptors close,
  // the port among them. One whose session the system no longer tells (XNU,
  // once the descriptors are closed) is judged as a zombie is.
  if (!facts || facts->ended || (facts->exiting && facts->session != pid)) {
    // A zombie of another identity is a later process's; without an identity
    // nothing ties the session's members to the record.
    if (recorded.identity.empty())
      return {};
    if (facts && facts->identity != recorded.identity)
      return ended_session();
    return session_outlives_leader(pid, recorded.identity, until);
  }
  // Its id is another process's now: the recorded one has ended.
  if (!recorded.identity.empty() && facts->identity != recorded.identity)
    return ended_session();
  // A session leader cannot leave its process group, so this one test covers both.
  if (facts->session != pid)
    return {};
  if (recorded.identity.empty() && recorded.written && facts->started > *recorded.written + START_ALLOWANCE)
    return {};
  if (kill(pid, 0) != 0) {
    const int error = errno;
    if (error == ESRCH)
      return recorded.identity.empty() ? Session{} : session_outlives_leader(pid, recorded.identity, until);
    if (error == EPERM) {
      const std::optional<uid_t> owner = process_owner(pid);
      if (owner && *owner != launcher_user())
        return {};  // another user's, as the process table says
    }
    return cannot_tell(os_error("kill " + std::to_string(pid), error));
  }
  return {{Answer::yes, {}}, false, {}};
}

Proof prove_server(const Recorded& recorded) {
  Proof proof;
  // Opened before the look, so that what it watches is what was proven.
  if (recorded.error.empty() && recorded.pid && *recorded.pid > 1)
    proof.watch = watch_exit(*recorded.pid);
  proof.session = look_at_session(recorded, Clock::now() + TERM_WAIT);
  return proof;
}

bool end_server(const Recorded& recorded, std::string* err) { return end_server(recorded, prove_server(recorded), err); }

bool end_server(const Recorded& recorded, Proof proof_given, std::string* err) {
  const pid_t pid = *recorded.pid;
  const int watch = proof_given.watch;
  const struct {
    int sig;
    std::chrono::milliseconds limit;
  } PHASES[] = {{SIGTERM, TERM_WAIT}, {SIGKILL, KILL_WAIT}};
  Waited waited = Waited::running;
  bool first = true;
  for (const auto& phase : PHASES) {
    // Proven just before each signal: it may have ended, and its id gone to
    // another process, since the last look. The caller's proof, made just
    // now, is the first.
    Session proof = first ? std::move(proof_given.session) : look_at_session(recorded, Clock::now() + phase.limit);
    first = false;
    if (proof.verdict.answer == Answer::no) {
      waited = Waited::ended;
      break;
    }
    if (proof.verdict.answer == Answer::cannot_tell) {
      *err = std::move(proof.verdict.error);
      waited = Waited::cannot_tell;
      break;
    }
    // The leader's group first, which may outlive it; the session's other
    // groups once the leader has gone, and at SIGKILL. A worker forked while
    // SIGTERM goes out can miss it on XNU, whose killpg1 passes over a child
    // whose fork has not completed (P_REF_NEW; Linux's copy_process restarts
    // a fork that a group signal meets): it is the session's, the wait meets
    // it, and the SIGKILL after TERM_WAIT, which reaches every group of the
    // session, ends it.
    bool sent = signal_leader(pid, phase.sig, err);
    if (sent && (proof.leader_ended || phase.sig == SIGKILL))
      sent = signal_other_groups(pid, phase.sig, Clock::now() + phase.limit, err);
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

}  // namespace tolvane
