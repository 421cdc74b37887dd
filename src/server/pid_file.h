#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "server/process_clock.h"

namespace tolvane {

/// The PID in a PID file's text: ASCII white space around an optional sign and
/// decimal digits. Absent for anything else, and for zero, negative numbers and
/// numbers too large to be a process id.
std::optional<pid_t> parse_pid(std::string_view text);

/// The PID recorded in `path`; absent when the file is missing, unreadable or
/// holds no usable number. When `written` is given it receives the time the
/// file was last written, taken from the descriptor the text was read from
/// (absent when that cannot be told).
std::optional<pid_t> read_pid(const std::string& path, std::optional<WallTime>* written = nullptr);

/// The PID recorded in the run's PID file, as above.
std::optional<pid_t> read_pid(std::optional<WallTime>* written = nullptr);

/// Records `pid` in `path` in decimal digits alone. The digits go to a
/// temporary file beside it, which then replaces `path` whole, so a reader sees
/// the old file or the new one, never a part. False with *err set to the path
/// and the system's words on failure, the temporary file removed.
bool write_pid(const std::string& path, pid_t pid, std::string* err);

/// Removes the run's PID file; a missing file, or any failure, is ignored.
void clear_pid();

}  // namespace tolvane
