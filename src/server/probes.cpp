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
    int error = 0;
    socklen_t size = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
}

Verdict cannot_tell(std::string error) { return {Answer::cannot_tell, std::move(error), false, {}}; }

// Whether session `sid`, whose recorded leader of `identity` has ended, still
// has members, every one begun after it. The id of a session with members is
// handed to no new process (Linux frees a pid only when no process uses it
// as any kind of id; XNU's forkproc skips ids of live groups and sessions), so they are the
// server's own: workers it left, still serving.
Verdict session_outlives_leader(pid_t sid, const std::string& identity) {
  std::vector<SessionMember> members;
  std::string err;
  if (!session_members(sid, &members, &err))
    return cannot_tell(std::move(err));
  if (members.empty())
    return {};
  Verdict verdict = {Answer::yes, {}, true, {}};
  for (const SessionMember& member : members) {
    if (!began_no_earlier(member.identity, identity))
      return {};
    if (std::find(verdict.groups.begin(), verdict.groups.end(), member.group) == verdict.groups.end())
      verdict.groups.push_back(member.group);
  }
  return verdict;
}

}  // namespace

Verdict is_running(const Recorded& recorded) {
  if (!recorded.error.empty())
    return cannot_tell(recorded.error);
  // PID 1 is never a server of ours, and signalling its group would reach
  // every process; it is refused before any call names it.
  if (!recorded.pid || *recorded.pid <= 1)
    return {};
  // An identity file that records no identity for this PID (another PID's, a
  // garbled text, another user's file) is a mismatch, never a lack of one.
  if (recorded.identity.empty() && recorded.identity_file)
    return {};
  const pid_t pid = *recorded.pid;
  std::string err;
  std::optional<ProcessFacts> facts = process_facts(pid, &err);
  if (!err.empty())
    return cannot_tell(std::move(err));
  // A leader on its way out is still the server until its descriptors close,
  // the port among them. One whose session the system no longer tells (XNU,
  // once the descriptors are closed) is judged as a zombie is.
  if (!facts || facts->ended || (facts->exiting && facts->session != pid)) {
    // A zombie of another identity is a later process's; without an identity
    // nothing ties the session's members to the record.
    if (recorded.identity.empty() || (facts && facts->identity != recorded.identity))
      return {};
    return session_outlives_leader(pid, recorded.identity);
  }
  // A session leader cannot leave its process group, so this one test covers both.
  if (facts->session != pid)
    return {};
  if (!recorded.identity.empty() && facts->identity != recorded.identity)
    return {};
  if (recorded.identity.empty() && recorded.written && facts->started > *recorded.written + START_ALLOWANCE)
    return {};
  if (kill(pid, 0) != 0) {
    const int error = errno;
    if (error == ESRCH)
      return recorded.identity.empty() ? Verdict{} : session_outlives_leader(pid, recorded.identity);
    if (error == EPERM && facts->owner != geteuid())
      return {};  // another user's, as the process table says
    return cannot_tell(os_error("kill " + std::to_string(pid), error));
  }
  return {Answer::yes, {}, false, {}};
}

bool port_alive(int port) {
  int fd = open_socket();
  if (fd < 0)
    return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool alive = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    alive = true;
  else if (errno == EINPROGRESS)
    alive = connect_finishes(fd);
  close(fd);
  return alive;
}

}  // namespace tolvane
