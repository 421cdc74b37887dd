#pragma once

#include <chrono>

#include "messaging/reply.h"

namespace tolvane {

/// The fixed refusal for a server found only on the port.
constexpr const char* NOT_OURS =
    "A tolvane is running that this launcher did not start; stop it where it was started.";

/// How long stop waits for the server's group to end after SIGTERM, and then
/// after SIGKILL.
constexpr auto TERM_WAIT = std::chrono::seconds(5);
constexpr auto KILL_WAIT = std::chrono::seconds(1);

/// The stop command: SIGTERM to the recorded server's process group (the PID
/// alone when that fails), a wait until every member has ended (SIGKILL to the
/// group after TERM_WAIT), and the PID file removed. Without a recorded server
/// the PID file goes and a listener on the port is refused. A PID file that
/// cannot be read, a failure to signal and a group that outlives SIGKILL come
/// back as a reply with `ok` false, the PID file left in place.
Reply stop();

}  // namespace tolvane
