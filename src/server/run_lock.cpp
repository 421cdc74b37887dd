#include "server/run_lock.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/layout.h"
#include "base/os_error.h"

namespace tolvane {

namespace {

void pause_for(std::chrono::milliseconds span) {
  timespec t = {static_cast<time_t>(span.count() / 1000), static_cast<long>(span.count() % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

bool lock_file(const std::string& path, std::chrono::milliseconds limit, int* fd, std::string* err) {
  *fd = -1;
  // Never removed: a run that removed it would let the next two lock two files.
  // Neither a FIFO nor a link in its place may hold a run up.
  int file = open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file < 0 && (errno == ELOOP || errno == EMLINK)) {
    *err = not_regular_error(path);
    return false;
  }
  if (file < 0)
    return true;
  struct stat st;
  if (fstat(file, &st) == 0 && !S_ISREG(st.st_mode)) {
    close(file);
    *err = not_regular_error(path);
    return false;
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(file, LOCK_EX | LOCK_NB) == 0) {
      *fd = file;
      return true;
    }
    int error = errno;
    if (error == EINTR)
      continue;
    if (error != EWOULDBLOCK) {
      close(file);  // ENOLCK, EOPNOTSUPP and the like: no lock to be had here
      return true;
    }
    if (clock::now() >= deadline) {
      close(file);
      *err = os_error(path, error);
      return false;
    }
    pause_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(8));
  }
}

void unlock_file(int fd) {
  if (fd >= 0)
    close(fd);  // the last descriptor of the open file: the lock goes with it
}

Reply run_locked(Reply (*command)()) {
  int fd = -1;
  std::string err;
  if (!lock_file(LOCK_FILE, LOCK_WAIT, &fd, &err))
    return failed(std::move(err));
  Reply reply = command();
  unlock_file(fd);
  return reply;
}

}  // namespace tolvane
