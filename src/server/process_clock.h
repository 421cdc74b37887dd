#pragma once

#include <chrono>
#include <optional>
#include <sys/types.h>

namespace tolvane {

/// A moment on the wall clock, as file times and process start times are kept.
using WallTime = std::chrono::system_clock::time_point;

/// When process `pid` started, on the wall clock; absent when the system cannot
/// tell (no such process, no permission, no process table to read).
std::optional<WallTime> process_started(pid_t pid);

/// When the open file `fd` was last modified; absent when fstat fails.
std::optional<WallTime> file_written(int fd);

}  // namespace tolvane
