#pragma once

#include <chrono>
#include <string>

#include "messaging/reply.h"

namespace tolvane {

/// How long a start or stop waits for another one to finish: longer than a
/// stop may take to see its server end.
constexpr auto LOCK_WAIT = std::chrono::seconds(10);

/// Takes an exclusive flock on `path`, created empty when absent, polling for
/// up to `limit`. True with *fd the locked descriptor; true with *fd -1 when
/// the file cannot be opened or the file system refuses locks, and the caller
/// goes on unlocked; false with *err ("path: Resource temporarily
/// unavailable") when another process held it for the whole wait, or ("path:
/// Not a regular file") when a link, a FIFO or anything else is in its place.
bool lock_file(const std::string& path, std::chrono::milliseconds limit, int* fd, std::string* err);

/// Releases a lock that lock_file took; nothing for -1.
void unlock_file(int fd);

/// Runs `command` while holding the lock on LOCK_FILE, released before the
/// reply is returned; the reply with `ok` false and the lock's error, and
/// nothing run, when the wait ran out.
Reply run_locked(Reply (*command)());

}  // namespace tolvane
