/* The stop floor: the least a host can do to stop a recorded server and see
 * it gone, as fast as the kernel allows. Reads one frame and the PID file
 * beside itself, opens a pidfd for the server, sends SIGTERM to the server's
 * group, sleeps in poll on the pidfd until the kernel wakes it at the
 * server's exit (no back-off to oversleep by), removes the PID file and
 * replies. It proves nothing and looks for no other member: no stop can do
 * less. Static; Linux 5.3 or later (macOS: a kqueue's NOTE_EXIT instead). */
#include <errno.h>
#include <poll.h>
#if defined(__linux__)
#include <sys/syscall.h>
#else
#include <sys/event.h>
#endif
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "floor_frame.h"


int main(void) {
  if (!read_frame())
    return 0;

  char pid_file[PATH_SIZE];
  if (!find_pid_file(pid_file))
    return 1;
  char digits[32];
  if (read_small(pid_file, digits, sizeof digits) < 0)
    return 1;
  int pid = atoi(digits);
  if (pid <= 1)
    return 1;
#if defined(__linux__)
  int watch = (int)syscall(SYS_pidfd_open, pid, 0);
#else
  int watch = kqueue();
  struct kevent change;
  EV_SET(&change, (uintptr_t)pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, NULL);
  if (watch >= 0 && kevent(watch, &change, 1, NULL, 0, NULL) != 0)
    return 1;
#endif
  if (watch < 0 || kill(-pid, SIGTERM) != 0)
    return 1;
  struct pollfd p = {watch, POLLIN, 0};  /* a kqueue polls readable when an event is ready */
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  close(watch);
  unlink(pid_file);

  char reply[8192];
  snprintf(reply, sizeof reply, "{\"ok\": true, \"running\": false, \"stopped_pid\": %d}", pid);
  return write_frame(reply);
}
