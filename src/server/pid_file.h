#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "server/process_table.h"

namespace tolvane {

/// How much a PID file or the record beside it is read: more is no PID.
constexpr size_t RECORD_LIMIT = 256;

/// What a PID file says.
struct Recorded {
  std::optional<pid_t> pid;         // absent: no file, not a regular file, or no PID in its text
  std::optional<WallTime> written;  // when the file was last written, from the descriptor read
  std::string identity;             // the server's identity recorded for this pid; "" when none
  int error = 0;                    // non-zero: the file is there but cannot be read (the errno)
};

/// The PID in a PID file's text: ASCII white space around an optional sign and
/// decimal digits. Absent for anything else, and for zero, negative numbers and
/// numbers too large to be a process id.
std::optional<pid_t> parse_pid(std::string_view text);

/// The PID file at `path`, read without waiting and without following a link:
/// a missing file, anything but a regular file and a text longer than
/// RECORD_LIMIT give no PID; a file that cannot be opened or read gives its error.
Recorded read_pid(const std::string& path);

/// The run's PID file, as above, with the identity recorded beside it.
Recorded read_pid();

/// The identity that the run's identity file records for `pid`; "" when it
/// records another process, or cannot be read.
std::string recorded_identity(pid_t pid);

/// Records `identity` for server `pid` in the run's identity file, replacing
/// what it held; false with *err set to the file and the system's words.
bool write_identity(pid_t pid, const std::string& identity, std::string* err);

/// The temporary PID file of this run, beside the PID file: the server writes
/// its own PID there before it runs, and publish_pid makes it the PID file.
std::string pending_pid_file();

/// Renames `pending` over the run's PID file, so that a reader sees the old
/// file or the new one, never a part; false with *err set to the PID file and
/// the system's words, `pending` removed.
bool publish_pid(const std::string& pending, std::string* err);

/// The temporary PID files that runs which died left beside the run's PID file.
std::vector<std::string> leftover_pid_files();

/// Removes the run's PID file and the identity recorded beside it; a missing
/// file, or any failure, is ignored.
void clear_pid();

}  // namespace tolvane
