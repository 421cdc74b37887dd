/* The floor: the least a native messaging host can do. Reads one frame and
 * writes a fixed status reply; linked statically. */
#include <unistd.h>

static size_t read_fully(int fd, char *buf, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = read(fd, buf + got, count - got);
    if (n <= 0)
      break;
    got += (size_t)n;
  }
  return got;
}

int main(void) {
  unsigned char header[4];
  if (read_fully(0, (char *)header, 4) < 4)
    return 0;
  size_t length = header[0] | header[1] << 8 | header[2] << 16 | (size_t)header[3] << 24;
  char body[4096];
  if (length > sizeof body)
    length = sizeof body;
  read_fully(0, body, length);
  static const char reply[] = "\x2B\x00\x00\x00{\"ok\": true, \"running\": false, \"pid\": null}";
  return write(1, reply, sizeof reply - 1) == (ssize_t)(sizeof reply - 1) ? 0 : 1;
}
