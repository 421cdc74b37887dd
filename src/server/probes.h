#pragma once

#include <optional>
#include <sys/types.h>

#include "server/layout.h"
#include "server/pid_file.h"
#include "server/process_table.h"

namespace tolvane {

/// How much later than its PID file's time a recorded server may seem to have
/// started: the clocks' granularity.
constexpr auto START_ALLOWANCE = std::chrono::seconds(2);

/// Whether `pid` names the recorded server: a live process, not a zombie, that
/// the launcher may signal, that leads its own session (and so its group), as
/// every server it starts does for its whole life, and that is the very
/// process recorded: its identity equals `identity` when one was recorded,
/// else it started no later than `written`, the PID file's time, give or take
/// START_ALLOWANCE. False for no PID, for PID 1 and for any other process: one
/// that took the id over later. With neither `identity` nor `written` known the
/// last test is skipped; with either known, a process whose facts cannot be
/// read is not the server.
bool is_running(std::optional<pid_t> pid, std::optional<WallTime> written = std::nullopt,
                const std::string& identity = {});

/// Whether the PID file's record names the recorded server, as above.
bool is_running(const Recorded& recorded);

/// Whether something accepts a TCP connection on 127.0.0.1:`port` within 0.5 s;
/// the connection is closed at once. Any failure is false.
bool port_alive(int port = HTTP_PORT);

}  // namespace tolvane
