#pragma once

#include "messaging/reply.h"

namespace tolvane {

/// The fixed refusal for a server found only on the port.
constexpr const char* NOT_OURS =
    "A tolvane is running that this launcher did not start; stop it where it was started.";

/// The stop command: SIGTERM to the recorded server's process group (the PID
/// alone when that fails) and the PID file removed. Without a recorded server
/// the PID file goes and a listener on the port is refused. A failure to signal
/// comes back as a reply with `ok` false, the PID file left in place.
Reply stop();

}  // namespace tolvane
