/* The status floor: the least a host can do to answer a status, as fast as
 * the kernel allows. Reads one frame, finds its folder, opens the PID file
 * beside itself (a recorded server's is there: the null signal, and the
 * reply), else tries a non-blocking connect to
 * 127.0.0.1:9124 and waits for its answer in poll (refused), and writes
 * the reply: the two looks a status must take, and nothing else. Linked
 * statically. */
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <unistd.h>

#include "floor_frame.h"

int main(void) {
  if (!read_frame())
    return 0;
  char pid_file[PATH_SIZE];
  if (!find_pid_file(pid_file))
    return 1;
  char digits[32];
  if (read_small(pid_file, digits, sizeof digits) >= 0) {
    int pid = atoi(digits);  /* a recorded server: alive, and no port to probe */
    if (pid > 1 && kill(pid, 0) == 0) {
      char reply[128];
      snprintf(reply, sizeof reply, "{\"ok\": true, \"running\": true, \"pid\": %d}", pid);
      return write_frame(reply);
    }
  }
  port_refused();
  return write_frame("{\"ok\": true, \"running\": false, \"pid\": null}");
}
