#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "server/answer.h"
#include "server/pid_file.h"

namespace tolvane {

/// How long ending the server's session waits for it after SIGTERM, and then
/// after SIGKILL.
constexpr auto TERM_WAIT = std::chrono::seconds(5);
constexpr auto KILL_WAIT = std::chrono::seconds(1);

/// The recorded server's session, as the process table shows it just now:
/// whether it runs, and once its leader has gone, who is left in it.
struct Session {
  Verdict verdict;              // is_running's answer (probes.h)
  bool leader_ended = false;    // yes for a session whose leader has gone, with members it began left
  std::vector<pid_t> groups;    // with leader_ended: the groups its members are in, as just listed
  bool session_ended = false;   // with no: the recorded server, of its recorded identity, has ended, no member of its session left
};

/// The session of the server that `recorded` names, judged as is_running
/// says (probes.h); the groups of its members for a session whose leader has
/// ended. A member on its way out whose session the system no longer tells
/// is waited for, until `until` (without it, LOCK_WAIT from now), and is
/// "cannot tell" when it is still there then.
Session look_at_session(const Recorded& recorded);
Session look_at_session(const Recorded& recorded, std::chrono::steady_clock::time_point until);

/// Ends the server's session that `recorded` names, proving it again before
/// each signal: SIGTERM to its process group (the PID alone when that fails),
/// and to every other group of its session once the leader has gone; a wait
/// until no member is left, woken by the leader's exit where the system can
/// watch for it; after TERM_WAIT, SIGKILL to every group of the session and
/// KILL_WAIT more. True once nothing of it is left, or the record no longer
/// names it; false with *err set when a signal fails, a probe cannot tell, or
/// it outlives SIGKILL.
bool end_server(const Recorded& recorded, std::string* err);

/// A look at the server's session made after `watch` (watch_exit's on its
/// leader, or -1) was opened, so that the look covers what the watch sees.
struct Proof {
  int watch = -1;
  Session session;
};

/// watch_exit on the leader that `recorded` names (none for a PID of 1 or
/// less, or a record that could not be read), then look_at_session.
Proof prove_server(const Recorded& recorded);

/// end_server, with `proof`, prove_server's for `recorded` made just now and
/// found running, as the proof for the first signal; closes proof.watch.
bool end_server(const Recorded& recorded, Proof proof, std::string* err);

}  // namespace tolvane
