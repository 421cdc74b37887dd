#pragma once

#include "messaging/reply.h"

namespace tolvane {

/// The status command: the recorded server when it runs, else a listener on the
/// port, else nothing. Always `ok` true; the PID file is left as it is.
Reply status();

}  // namespace tolvane
