#pragma once

#include <optional>
#include <sys/types.h>

#include "server/layout.h"

namespace tolvane {

/// Whether `pid` names a live process that the launcher may signal and that
/// still leads its own process group, as every server it starts does for its
/// whole life. False for no PID, for PID 1 and for a process that does not lead
/// its group: a recorded id that a later process has taken over.
bool is_running(std::optional<pid_t> pid);

/// Whether something accepts a TCP connection on 127.0.0.1:`port` within 0.5 s;
/// the connection is closed at once. Any failure is false.
bool port_alive(int port = HTTP_PORT);

}  // namespace tolvane
