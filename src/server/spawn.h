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

/// Where a spawned child records its own pid before it runs its program, so
/// that it is on record whenever it runs, whatever becomes of its parent.
struct SelfRecord {
  std::string path;  // a new file: one already there is a failure
  std::string name;  // what the error of a failure to write it names
};

/// Starts `argv` (argv[0] found by find_program on the launcher's PATH from `cwd`) as a
/// detached server: a new session, working directory `cwd`, standard input from
/// the null device, standard output and error on `out_fd`, no other descriptor
/// open, every signal at its default action and none blocked, the environment
/// unchanged; with `record`, the child first writes its pid there in decimal
/// digits, stamped with the local clock, while it still holds the descriptors
/// it inherited (a lock among them). Returns the child's pid once the program
/// is running; 0 with *err set when it cannot be started or recorded, in which
/// case no child remains and no record.
pid_t spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, int out_fd,
                     const SelfRecord* record, std::string* err);

}  // namespace tolvane
