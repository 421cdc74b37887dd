#pragma once

#include <chrono>
#include <string>
#include <sys/stat.h>

#include "messaging/reply.h"

namespace tolvane {

/// How long a start or stop waits for another one to finish: longer than a
/// stop may take to see its server end.
constexpr auto LOCK_WAIT = std::chrono::seconds(10);

/// A lock that lock_file took: a descriptor holding a flock, or, on a file
/// system without locks, a file of this run's own beside the lock file.
struct Lock {
  int fd = -1;
  std::string held;  // the file made with O_EXCL that holds "PID IDENTITY"; "" for a flock
};

/// Takes an exclusive flock on `path`, created empty and OWN_MODE when absent
/// (one already there is made OWN_MODE), polling for up to `limit`. Where the file system has no locks (ENOLCK, EOPNOTSUPP), it
/// makes `path`.held instead, holding this process's PID and identity, and
/// breaks one only when its holder has provably gone. True with *lock; false
/// with *err ("path: Resource temporarily unavailable: held by PID 4242 (user
/// alice, uid 1001)", as lock_holder words it) when another process held it
/// for the whole wait, ("path: Not a regular file") when a link, a FIFO or
/// anything else is in its place, or the system's words when it cannot be
/// opened or taken; for root, in a launcher folder of another user's, the
/// refusal of run_as_owner, before anything is made.
bool lock_file(const std::string& path, std::chrono::milliseconds limit, Lock* lock, std::string* err);

/// The mode of the lock and the log: the user's alone to read and write.
constexpr mode_t OWN_MODE = 0600;

/// Makes the user's own file open at `fd` (whose fstat is `st`) OWN_MODE, when
/// it is not that already, through the descriptor, so that what was checked
/// is what changes; false with *err set to `path` and the system's words.
bool own_alone(int fd, const struct stat& st, const std::string& path, std::string* err);

/// Releases a lock that lock_file took.
void unlock_file(const Lock& lock);

/// Runs `command` while holding the lock on LOCK_FILE, released before the
/// reply is returned; the reply with `ok` false and the lock's error, and
/// nothing run, when it cannot be had.
Reply run_locked(Reply (*command)());

}  // namespace tolvane
