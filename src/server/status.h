#pragma once

#include "messaging/reply.h"

namespace tolvane {

/// The status command: the recorded server when it runs, else a listener on the
/// port, with a `detail` that says what answers there (external_detail,
/// listener.h), else nothing; `ok` false with the system's words when whether
/// the recorded server, or one a start's temporary record names, runs cannot
/// be told, and for a launcher folder others could change. The PID file is
/// left as it is.
Reply status();

}  // namespace tolvane
