#include "server/probes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/os_error.h"
#include "server/session.h"

namespace tolvane {

namespace {

constexpr auto CONNECT_LIMIT = std::chrono::milliseconds(500);

// A non-blocking TCP socket; -1 on failure.
int open_socket() {
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
  return socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
#endif
}

// Waits for a connect in progress on `fd` to end; true when it connected.
bool connect_finishes(int fd) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + CONNECT_LIMIT;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p = {fd, POLLOUT, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;
    // An error pending on the socket is a failed connect (Linux sets POLLERR
    // for a refused one); without it, SO_ERROR is POSIX's answer.
    if (p.revents & POLLERR)
      return false;
    int error = 0;
    socklen_t size = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
}

}  // namespace

Verdict is_running(const Recorded& recorded) { return look_at_session(recorded).verdict; }

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

bool port_alive(int port) {
  int fd = open_socket();
  if (fd < 0)
    return false;
  sockaddr_in address = loopback(port);
  bool alive = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    alive = true;
  else if (errno == EINPROGRESS)
    alive = connect_finishes(fd);
  close(fd);
  return alive;
}

Verdict port_held(int port) {
  int fd = open_socket();
  if (fd < 0)
    return {Answer::cannot_tell, os_error("socket", errno)};
  // A socket bound and not listening (a program between its bind and its
  // listen, or one that never listens) answers no connect, but the server's
  // bind would fail on it all the same.
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    const int error = errno;
    close(fd);
    return {Answer::cannot_tell, os_error("setsockopt SO_REUSEADDR", error)};
  }
  sockaddr_in address = loopback(port);
  Verdict verdict;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    verdict = error == EADDRINUSE ? Verdict{Answer::yes, {}}
                                  : Verdict{Answer::cannot_tell, os_error("bind 127.0.0.1:" + std::to_string(port), error)};
  }
  close(fd);  // released before the server's own bind
  return verdict;
}

}  // namespace tolvane
