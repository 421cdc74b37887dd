#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tolvane {

/// A moment on the wall clock, as file times and process start times are kept.
using WallTime = std::chrono::system_clock::time_point;

/// What the process table says of one process.
struct ProcessFacts {
  WallTime started;      // when it began, on the wall clock
  bool ended = false;    // a zombie: it has exited and waits to be reaped
  std::string identity;  // fixed for its whole life; no later process of the same id has it
};

/// The facts of process `pid`; absent when the system cannot tell (no such
/// process, no process table to read).
std::optional<ProcessFacts> process_facts(pid_t pid);

/// Whether process group `pgid` has a member that has not yet exited; a group
/// of zombies alone, waiting for a late reaper, has none. True when the table
/// cannot be read but the group can be signalled.
bool group_alive(pid_t pgid);

/// When the open file `fd` was last modified; absent when fstat fails.
std::optional<WallTime> file_written(int fd);

}  // namespace tolvane
