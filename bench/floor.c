/* The status floor: the least a host can do to answer a status, as fast as
 * the kernel allows. Reads one frame, finds its folder, opens the PID file
 * beside itself (a recorded server's is there: the null signal, and the
 * reply), else tries a non-blocking connect to
 * 127.0.0.1:9124 and waits for its answer in poll (refused), and writes
 * the reply: the two looks a status must take, and nothing else. Linked
 * statically. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/socket.h>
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
#if defined(SOCK_NONBLOCK)
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else
  int fd = socket(AF_INET, SOCK_STREAM, 0);  /* macOS: the flags take a call each */
  fcntl(fd, F_SETFL, O_NONBLOCK);
#endif
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons(9124);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
    struct pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, 500);
  }
  close(fd);
  return write_frame("{\"ok\": true, \"running\": false, \"pid\": null}");
}
