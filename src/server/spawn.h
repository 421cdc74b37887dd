#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tolvane {

/// Whether `path` names a regular file that this process may execute; false
/// for anything that cannot be looked at.
bool is_executable_file(const std::string& path);

/// What running `program` from the folder `base` would execute: `program`
/// itself when it holds a '/'; else, as execvp looks, the first executable
/// regular file of that name in the folders of `search` (a PATH value;
/// "/bin:/usr/bin" when null), an empty, "." or relative entry taken from
/// `base`. Empty with *err set ("python3: No such file or directory", or
/// "...: Permission denied" when only unusable ones were found) when there is none.
std::string find_program(const std::string& program, const char* search, const std::string& base,
                         std::string* err);

/// Where a spawned child records itself before it runs, so that it is on
/// record whenever it runs, whatever becomes of its parent: "PID IDENTITY" in
/// a new identity file, then its PID alone in a new PID file (a file already
/// there is a failure).
struct SelfRecord {
  std::string id_path;
  std::string pid_path;
  std::string boot;      // boot_part(), read before the child is started
  std::string id_name;   // what the error of a failure to write each names
  std::string pid_name;
  std::string place;     // place_text() (pid_file.h), written after the identity
};

/// Starts `argv` (argv[0] found by find_program on the launcher's PATH from `cwd`) as a
/// detached server: a new session, working directory `cwd`, standard input from
/// the null device, standard output and error on `out_fd`, no other descriptor
/// open, every signal at its default action and none blocked, the environment
/// unchanged; with `record`, the child first records itself there while it
/// still holds the descriptors it inherited (a lock among them). Returns the
/// child's pid once the program is running; 0 with *err set (the step that
/// failed and the system's words) when it cannot be started or recorded, or
/// ended before it ran the program, in which case no child remains and no record.
pid_t spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, int out_fd,
                     const SelfRecord* record, std::string* err);

/// Ends our own child `pid`, not yet reaped (so its id and its group's are no
/// one else's), reaps it, and with `record` removes what it may have recorded
/// there.
void end_child(pid_t pid, const SelfRecord* record);

}  // namespace tolvane
