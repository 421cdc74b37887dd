#define _GNU_SOURCE  // POSIX_SPAWN_SETSID in glibc
/* The start floor made with posix_spawn, to set beside floor_start.c's
 * vfork: the same work (tolvane-server beside itself, in a new session, its
 * standard streams on the null device; the PID file by rename; the reply),
 * with the child made and set up by the C library: glibc's
 * clone(CLONE_VM | CLONE_VFORK) and its file actions, XNU's posix_spawn
 * system call. Whichever of the two is faster on a system is that system's
 * start floor. Static. */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "floor_frame.h"

extern char **environ;

int main(void) {
  if (!read_frame())
    return 0;

  struct start_paths paths;
  if (!find_start_paths(&paths))
    return 1;
  char *server = paths.server, *pid_file = paths.pid_file, *pending = paths.pending;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0 || posix_spawnattr_init(&attributes) != 0 ||
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0) != 0 ||
      posix_spawn_file_actions_adddup2(&actions, 0, 1) != 0 || posix_spawn_file_actions_adddup2(&actions, 0, 2) != 0 ||
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) != 0)
    return 1;
  char *argv[] = {server, NULL};
  pid_t pid;
  if (posix_spawn(&pid, server, &actions, &attributes, argv, environ) != 0)
    return 1;

  char digits[16];
  int count = snprintf(digits, sizeof digits, "%d", (int)pid);
  int fd = open(pending, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 || write(fd, digits, (size_t)count) != count || close(fd) != 0 || rename(pending, pid_file) != 0)
    return 1;

  char reply[8192];
  snprintf(reply, sizeof reply, "{\"ok\": true, \"running\": true, \"pid\": %d, \"launched_via\": \"%s\"}", (int)pid, server);
  return write_frame(reply);
}
