#pragma once

#include "messaging/reply.h"

namespace tolvane {

/// The status command: the recorded server when it runs, else a listener on the
/// port, with a `detail` that says what answers there (external_detail,
/// listener.h), else nothing. `ok` true but for a launcher folder that others
/// may write; the PID file is left as it is.
Reply status();

}  // namespace tolvane
