/* What every floor does: take one frame off stdin, find its own folder, read
 * small files, put one reply frame on stdout. Header-only, so that each floor stays one static
 * program; inline, so that a floor need not use them all. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static inline size_t read_fully(int fd, char *buf, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = read(fd, buf + got, count - got);
    if (n <= 0)
      break;
    got += (size_t)n;
  }
  return got;
}

/* Reads the one frame's body, as far as it fits; 0 when no frame came. */
static inline int read_frame(void) {
  unsigned char header[4];
  if (read_fully(0, (char *)header, 4) < 4)
    return 0;
  size_t length = header[0] | header[1] << 8 | header[2] << 16 | (size_t)header[3] << 24;
  char body[4096];
  if (length > sizeof body)
    length = sizeof body;
  read_fully(0, body, length);
  return 1;
}

/* The folder of the running program into `here`; 0 when it cannot be told. */
static inline int own_folder(char *here, size_t size) {
  ssize_t n = readlink("/proc/self/exe", here, size - 1);
  if (n <= 0)
    return 0;
  here[n] = '\0';
  *strrchr(here, '/') = '\0';
  return 1;
}

/* A small file's text, up to `size` - 1 bytes, into `text`, ended by '\0';
 * its length, or -1 when it cannot be read or is empty. */
/* The PID file beside the running program into `pid_file` (PATH_SIZE
 * bytes); 0 when the folder cannot be had. */
#define PATH_SIZE 4160
static inline int find_pid_file(char *pid_file) {
  char here[4096];
  if (!own_folder(here, sizeof here - 64))
    return 0;
  snprintf(pid_file, PATH_SIZE, "%s/.tolvane.pid", here);
  return 1;
}

/* The start floors' paths beside themselves: the server, the PID file and
 * this run's temporary one; 0 when the folder cannot be had. */
struct start_paths {
  char server[PATH_SIZE], pid_file[PATH_SIZE], pending[PATH_SIZE];
};

static inline int find_start_paths(struct start_paths *p) {
  char here[4096];
  if (!own_folder(here, sizeof here - 64))
    return 0;
  snprintf(p->server, sizeof p->server, "%s/tolvane-server", here);
  snprintf(p->pid_file, sizeof p->pid_file, "%s/.tolvane.pid", here);
  snprintf(p->pending, sizeof p->pending, "%s/.tolvane.pid.%d", here, (int)getpid());
  return 1;
}

static inline ssize_t read_small(const char *path, char *text, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n <= 0)
    return -1;
  text[n] = '\0';
  return n;
}

/* A non-blocking connect to 127.0.0.1:9124, answered in poll within 0.5 s:
 * 1 when it was refused (POLLERR), else 0. */
static inline int port_refused(void) {
#if defined(SOCK_NONBLOCK)
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else
  int fd = socket(AF_INET, SOCK_STREAM, 0); /* macOS: the flags take a call each */
  fcntl(fd, F_SETFL, O_NONBLOCK);
#endif
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons(9124);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int refused = 0;
  if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
    struct pollfd p = {fd, POLLOUT, 0};
    refused = poll(&p, 1, 500) == 1 && (p.revents & POLLERR);
  }
  close(fd);
  return refused;
}

/* Writes `text` as one frame; 0 on success, as an exit status. */
static inline int write_frame(const char *text) {
  size_t size = strlen(text);
  if (size > 8192)
    return 1;
  char reply[size + 4];  /* as large as the reply: no stack a floor does not use */
  reply[0] = (char)(size & 0xff);
  reply[1] = (char)(size >> 8 & 0xff);
  reply[2] = (char)(size >> 16 & 0xff);
  reply[3] = (char)(size >> 24 & 0xff);
  memcpy(reply + 4, text, size);
  return write(1, reply, size + 4) == (ssize_t)(size + 4) ? 0 : 1;
}

/* The start floors' end: the PID file by rename of this run's temporary
 * one, then the reply; 1 when a step fails, as an exit status. */
static inline int record_and_reply(const struct start_paths *p, pid_t pid) {
  char digits[16];
  int count = snprintf(digits, sizeof digits, "%d", (int)pid);
  int fd = open(p->pending, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 || write(fd, digits, (size_t)count) != count || close(fd) != 0 || rename(p->pending, p->pid_file) != 0)
    return 1;
  char reply[8192];
  snprintf(reply, sizeof reply, "{\"ok\": true, \"running\": true, \"pid\": %d, \"launched_via\": \"%s\"}", (int)pid,
           p->server);
  return write_frame(reply);
}
