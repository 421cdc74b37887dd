#pragma once


#include "messaging/reply.h"

namespace tolvane {

/// The fixed refusal for a server found only on the port, which extensions
/// match; the reply's `detail` says what answers there (external_detail,
/// listener.h).
constexpr const char* NOT_OURS =
    "A tolvane is running that this launcher did not start; stop it where it was started.";

/// The stop command: the recorded server ended (end_server, session.h) and the PID file
/// removed. Without a recorded server the PID file goes and a listener on the
/// port is refused, unsignalled, with NOT_OURS and its `detail`. A record or a probe that cannot tell, a failure to signal
/// and a server that outlives SIGKILL come back as a reply with `ok` false,
/// every file left in place.
Reply stop();

}  // namespace tolvane
