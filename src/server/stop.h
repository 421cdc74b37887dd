#pragma once

#include <chrono>
#include <string>

#include "messaging/reply.h"
#include "server/pid_file.h"

namespace tolvane {

/// The fixed refusal for a server found only on the port.
constexpr const char* NOT_OURS =
    "A tolvane is running that this launcher did not start; stop it where it was started.";

/// How long stop waits for the server's session to end after SIGTERM, and then
/// after SIGKILL.
constexpr auto TERM_WAIT = std::chrono::seconds(5);
constexpr auto KILL_WAIT = std::chrono::seconds(1);

/// Ends the server that `recorded` names, proving it again before each
/// signal: SIGTERM to its process group (the PID alone when that fails), and
/// to every other group of its session once the leader has gone; a wait until
/// no member is left, woken by the leader's exit where the system can watch
/// for it; after TERM_WAIT, SIGKILL to every group of the session and
/// KILL_WAIT more. True once nothing of it is left, or the record no longer
/// names it; false with *err set when a signal fails, a probe cannot tell, or
/// it outlives SIGKILL.
bool end_server(const Recorded& recorded, std::string* err);

/// The stop command: the recorded server ended (end_server) and the PID file
/// removed. Without a recorded server the PID file goes and a listener on the
/// port is refused. A record or a probe that cannot tell, a failure to signal
/// and a server that outlives SIGKILL come back as a reply with `ok` false,
/// every file left in place.
Reply stop();

}  // namespace tolvane
