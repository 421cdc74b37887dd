#include "server/run_lock.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/layout.h"
#include "base/files.h"
#include "base/os_error.h"
#include "server/lock_holder.h"
#include "server/pid_file.h"
#include "server/process_table.h"
#include "server/readable.h"
#include "server/root_refusal.h"
#include "server/trust.h"

namespace tolvane {

namespace {

bool no_locks_here(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP; }

// Whether the run `pid` of `identity` that made a held file has gone: no
// such process, or another one with its id. A probe that fails says no.
bool holder_gone(pid_t pid, const std::string& identity) {
  std::string err;
  std::optional<ProcessFacts> facts = process_facts(pid, &err);
  if (!err.empty())
    return false;
  return !facts || facts->exiting || facts->identity != identity;
}

// Whether the held file's text `holder`/`identity` says its run has gone: a
// record whose run has provably gone, or no record at all (a run killed
// between making the file and writing it) in a file older than any wait.
bool stale(const std::string& held, const std::optional<pid_t>& holder, const std::string& identity) {
  if (holder)
    return holder_gone(*holder, identity);
  struct stat st;
  if (lstat(held.c_str(), &st) != 0)
    return false;
  return std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) > 2 * LOCK_WAIT;
}

// One try at the held file: true when this run now holds it; false with
// *busy when another run does (or may), or with *err when it cannot be made.
bool take_held(const std::string& held, const std::string& mine, bool* busy, std::string* err) {
  *busy = false;
  std::string failure;
  if (write_new_file(held, mine, held, &failure))
    return true;
  struct stat st;
  if (lstat(held.c_str(), &st) != 0) {
    *busy = errno == ENOENT;  // released since: the next try may take it
    if (!*busy)
      *err = std::move(failure);
    return false;
  }
  *busy = true;
  std::string identity, unreadable;
  std::optional<pid_t> holder = identity_owner(held, &identity, &unreadable);
  if (!unreadable.empty() || !stale(held, holder, identity))
    return false;  // held, or cannot tell: waited for
  // Broken by moving it aside first: of two runs that both found it stale,
  // one moves it and the other finds nothing to move.
  const std::string aside = held + "." + std::to_string(getpid());
  if (rename(held.c_str(), aside.c_str()) != 0)
    return false;
  std::string moved;
  std::optional<pid_t> moved_holder = identity_owner(aside, &moved, &unreadable);
  if (moved_holder != holder || moved != identity)
    link(aside.c_str(), held.c_str());  // a live run's, made meanwhile: put back
  unlink(aside.c_str());
  return false;  // the next try takes it
}

// The fallback for a file system without locks.
bool lock_held(const std::string& path, std::chrono::milliseconds limit, Lock* lock, std::string* err) {
  std::optional<ProcessFacts> self = process_facts(getpid(), err);
  if (!self) {
    if (err->empty())
      *err = os_error(path, ESRCH);
    return false;
  }
  const std::string held = path + ".held";
  const std::string mine = std::to_string(getpid()) + " " + self->identity;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    bool busy = false;
    if (take_held(held, mine, &busy, err)) {
      lock->held = held;
      return true;
    }
    if (!busy)
      return false;
    if (clock::now() >= deadline) {
      *err = os_error(path, EWOULDBLOCK);
      return false;
    }
    pause_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(8));
  }
}

}  // namespace

bool lock_file(const std::string& path, std::chrono::milliseconds limit, Lock* lock, std::string* err) {
  *lock = {};
  // Root in another user's folder would leave them a lock, a log and a record
  // of root's: it is told to run as them before it makes anything.
  if (launcher_user() == 0) {
    const std::string folder = parent_folder(path);
    struct stat at;
    if (lstat(folder.c_str(), &at) == 0 && at.st_uid != 0) {
      *err = run_as_owner(folder, at.st_uid);
      return false;
    }
  }
  // Never removed: a run that removed it would let the next two lock two files.
  // Neither a FIFO nor a link in its place may hold a run up. The user's
  // alone: a user who could open it could hold it for as long as they like.
  int file = open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) {
    const int error = errno;
    *err = error == ELOOP || error == EMLINK ? not_regular_error(path) : os_error(path, error);
    return false;
  }
  struct stat st;
  if (fstat(file, &st) != 0) {
    const int error = errno;
    close(file);
    *err = os_error(path, error);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    close(file);
    *err = not_regular_error(path);
    return false;
  }
  // Another user's lock would hold every run up: refused as their record is.
  if (st.st_uid != launcher_user()) {
    close(file);
    *err = owned_by_another(path, st.st_uid);
    return false;
  }
  // Made before this rule, or under a umask that left it open: closed to
  // others through the descriptor whose owner was just checked.
  if (!own_alone(file, st, path, err)) {
    close(file);
    return false;
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(file, LOCK_EX | LOCK_NB) == 0) {
      lock->fd = file;
      return true;
    }
    const int error = errno;
    if (error == EINTR)
      continue;
    if (error != EWOULDBLOCK) {
      close(file);
      if (no_locks_here(error))
        return lock_held(path, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()),
                         lock, err);
      *err = os_error(path, error);
      return false;
    }
    if (clock::now() >= deadline) {
      close(file);
      *err = os_error(path, error) + ": " + lock_holder(path, st);
      return false;
    }
    pause_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(8));
  }
}

bool own_alone(int fd, const struct stat& st, const std::string& path, std::string* err) {
  if ((st.st_mode & 07777) == OWN_MODE)
    return true;
  if (fchmod(fd, OWN_MODE) == 0)
    return true;
  *err = os_error(path, errno);
  return false;
}

void unlock_file(const Lock& lock) {
  if (!lock.held.empty())
    unlink(lock.held.c_str());
  if (lock.fd >= 0)
    close(lock.fd);  // the last descriptor of the open file: the lock goes with it
}

Reply run_locked(Reply (*command)()) {
  Lock lock;
  std::string err;
  if (!lock_file(LOCK_FILE, LOCK_WAIT, &lock, &err))
    return failed(std::move(err));
  Reply reply = command();
  unlock_file(lock);
  return reply;
}

}  // namespace tolvane
