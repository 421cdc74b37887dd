/* The stop floor: the least a host can do to stop a recorded server and see
 * it gone. Reads one frame and the PID file beside itself, sends SIGTERM to
 * the server's group, polls until no member of the group is left but zombies
 * (the leader's state first, then every process's), removes the PID file and
 * replies. Static; Linux's /proc. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "floor_frame.h"


/* The state and group of a process, from /proc/PID/stat; 0 when it is gone. */
static char state_of(int pid, int *group) {
  char path[32], text[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  if (read_small(path, text, sizeof text) < 0)
    return 0;
  char *p = strrchr(text, ')');
  if (!p)
    return 0;
  char state;
  if (sscanf(p + 1, " %c %*d %d", &state, group) != 2)
    return 0;
  return state;
}

static int ended(char state) { return state == 0 || state == 'Z' || state == 'X'; }

static int group_alive(int pgid) {
  if (kill(-pgid, 0) != 0 && errno == ESRCH)
    return 0;
  int group;
  if (!ended(state_of(pgid, &group)))
    return 1;
  DIR *proc = opendir("/proc");
  if (!proc)
    return 1;
  int alive = 0;
  struct dirent *entry;
  while (!alive && (entry = readdir(proc))) {
    int pid = atoi(entry->d_name);
    if (pid > 0 && pid != pgid && !ended(state_of(pid, &group)) && group == pgid)
      alive = 1;
  }
  closedir(proc);
  return alive;
}

int main(void) {
  if (!read_frame())
    return 0;

  char here[4096];
  if (!own_folder(here, sizeof here - 64))
    return 1;
  char pid_file[4160];
  snprintf(pid_file, sizeof pid_file, "%s/.tolvane.pid", here);
  char digits[32];
  if (read_small(pid_file, digits, sizeof digits) < 0)
    return 1;
  int pid = atoi(digits);
  if (pid <= 1 || kill(-pid, SIGTERM) != 0)
    return 1;
  long step = 250000;
  while (group_alive(pid)) {
    struct timespec pause = {0, step};
    nanosleep(&pause, NULL);
    if (step < 20000000)
      step *= 2;
  }
  unlink(pid_file);

  char reply[8192];
  snprintf(reply, sizeof reply, "{\"ok\": true, \"running\": false, \"stopped_pid\": %d}", pid);
  return write_frame(reply);
}
