#pragma once

#include "messaging/reply.h"

namespace tolvane {

/// A log larger than this is moved aside to `.tolvane.log.1` before a start.
constexpr long long LOG_LIMIT = 10LL * 1024 * 1024;

/// The start command: reports a server already up (recorded, or found on the
/// port, `external` with its `detail`: listener.h) and starts none; otherwise starts the server command detached with its
/// output appended to the log file and records its pid. Failures come back as a
/// reply with `ok` false, and leave no server running: one that cannot be
/// recorded is ended.
Reply start();

}  // namespace tolvane
