#pragma once

#include "messaging/reply.h"

namespace tolvane {

/// The start command: reports a server already up (recorded, or found on the
/// port) and starts none; otherwise starts the server command detached with its
/// output appended to the log file and records its pid. Failures come back as a
/// reply with `ok` false.
Reply start();

}  // namespace tolvane
