#pragma once

#include <string>

#include "server/answer.h"
#include "server/layout.h"
#include "server/pid_file.h"

namespace tolvane {

/// Whether `recorded` names the recorded server. Yes for a live process that
/// leads its own session, as every server started here does for its whole
/// life, that the launcher may signal, and that is the very process recorded:
/// its identity equals the recorded one, or, with no identity file at all, it
/// started no later than the file's time, give or take START_ALLOWANCE (an
/// identity file that records none for it is a mismatch). Yes too for a
/// session whose leader has ended while members it began still run: no system
/// hands out a session's id while it has members. No for no PID, PID 1, a
/// record this user does not own or others may write, no such process, a
/// zombie, another session, identity, time or user. Cannot tell for a record
/// that cannot be read, and for any probe that fails. The answer of
/// look_at_session (session.h).
Verdict is_running(const Recorded& recorded);

/// Whether something accepts a TCP connection on 127.0.0.1:`port` within 0.5 s;
/// the connection is closed at once. Any failure is false.
bool port_alive(int port = HTTP_PORT);

/// Whether a socket holds 127.0.0.1:`port`, listening or not, as the server's
/// own bind would find it: a bind of this process's, with SO_REUSEADDR as a
/// server sets it (so that a connection left in TIME_WAIT holds nothing),
/// released at once. Yes for EADDRINUSE; cannot tell, with the call and the
/// system's words, for any other failure.
Verdict port_held(int port = HTTP_PORT);

}  // namespace tolvane
