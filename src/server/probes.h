#pragma once

#include <optional>
#include <sys/types.h>

#include "server/layout.h"
#include "server/process_clock.h"

namespace tolvane {

/// How much later than its PID file's time a recorded server may seem to have
/// started: the clocks' granularity.
constexpr auto START_ALLOWANCE = std::chrono::seconds(2);

/// Whether `pid` names the recorded server: a live process that the launcher
/// may signal, that leads its own session (and so its group), as every server
/// it starts does for its whole life, and that started no later than
/// `written`, the PID file's time, give or take START_ALLOWANCE. False for no
/// PID, for PID 1 and for any other process: one that took the id over later.
/// An unknown `written` or start time skips that one test.
bool is_running(std::optional<pid_t> pid, std::optional<WallTime> written = std::nullopt);

/// Whether something accepts a TCP connection on 127.0.0.1:`port` within 0.5 s;
/// the connection is closed at once. Any failure is false.
bool port_alive(int port = HTTP_PORT);

}  // namespace tolvane
