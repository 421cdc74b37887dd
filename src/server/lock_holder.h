#pragma once

#include <string>
#include <sys/stat.h>

namespace tolvane {

/// Who holds the flock on the lock file `path` that `st` describes, in words
/// to follow its error: "held by PID 4242 (user alice, uid 1001)" where the
/// system lists its locks (Linux: /proc/locks, matched by device and inode);
/// else what can be known, with the command that names the process
/// ("held by another process (... lsof /x/host/.tolvane.lock ...)").
std::string lock_holder(const std::string& path, const struct stat& st);

}  // namespace tolvane
