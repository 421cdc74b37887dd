/* The start floor: the least a host can do to start a server and record it,
 * as fast as the kernel allows. Reads one frame, vforks and execs
 * tolvane-server beside itself in a new session (standard streams on the
 * null device): no page table is copied, and the parent resumes at the exec
 * itself, so no pipe is needed to wait for it, the child's exec error coming
 * back through the memory they share. Then it writes the PID file by rename
 * and replies. glibc's posix_spawn makes its child the same way
 * (clone(CLONE_VM | CLONE_VFORK)), plus the work of its file actions;
 * floor_start_spawn.c measures it beside this one. Static. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "floor_frame.h"


int main(void) {
  if (!read_frame())
    return 0;

  struct start_paths paths;
  if (!find_start_paths(&paths))
    return 1;
  char *server = paths.server;

  static volatile int exec_error;
  pid_t pid = vfork();
  if (pid == 0) {
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    char *argv[] = {server, NULL};
    execv(server, argv);
    exec_error = errno;
    _exit(127);
  }
  if (pid < 0 || exec_error != 0)
    return 1;

  return record_and_reply(&paths, pid);
}
