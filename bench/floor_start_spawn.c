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
  char *server = paths.server;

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

  return record_and_reply(&paths, pid);
}
