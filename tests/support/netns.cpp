#include "support/netns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#endif

namespace tolvane::testing {

namespace {

bool namespaces_wanted() {
  const char* setting = std::getenv("TOLVANE_TEST_NETNS");
  return !setting || std::strcmp(setting, "0") != 0;
}

#if defined(__linux__)
bool write_text(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

std::string enter_namespace(Mapped mapped) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNET) != 0)
      return std::string("unshare(CLONE_NEWNET) refused: ") + std::strerror(errno);
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET) refused: ") + std::strerror(errno);
    write_text("/proc/self/setgroups", "deny");
    // Bringing lo up below needs this namespace's rights, which a user that
    // is not its root loses at the next exec.
    const std::string inside_uid = mapped == Mapped::root ? "0" : std::to_string(uid);
    const std::string inside_gid = mapped == Mapped::root ? "0" : std::to_string(gid);
    if (!write_text("/proc/self/uid_map", inside_uid + " " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", inside_gid + " " + std::to_string(gid) + " 1"))
      return "cannot map this user into a new user namespace";
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::string("socket: ") + std::strerror(errno);
  ifreq request = {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  int error = errno;
  close(fd);
  if (!up)
    return std::string("bringing up lo failed: ") + std::strerror(error);
  return {};
}
#else
std::string enter_namespace(Mapped) { return "private network namespaces need Linux"; }
#endif

// Whether something accepts a connection on 127.0.0.1:9124 now.
bool port_taken() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(9124);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return taken;
}

// Waits for this run's turn on the machine's own port: one test at a time,
// whatever CTest runs side by side, held until this process ends. (Closed on
// exec, so that no launcher or server a test starts holds it.) One lock per
// network namespace where the system has them: each has a port 9124 of its
// own, and runs in namespaces side by side need not take turns.
void take_turn_on_port() {
  std::string path = "/tmp/tolvane-test-port-9124.lock";
  struct stat ns;
  if (stat("/proc/self/ns/net", &ns) == 0)
    path = "/tmp/tolvane-test-port-9124." + std::to_string(ns.st_ino) + ".lock";
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::string claim_port(Mapped mapped) {
  const std::string& why = enter_private_network(mapped);
  if (why.empty())
    return {};
  take_turn_on_port();
  if (port_taken())
    return "the machine's port 9124 is taken by another program, and there is no private network "
           "namespace to test in (" + why + ")";
  return {};
}

const std::string& enter_private_network(Mapped mapped) {
  static const std::string why =
      namespaces_wanted() ? enter_namespace(mapped) : "TOLVANE_TEST_NETNS=0 turns them off";
  return why;
}

}  // namespace tolvane::testing
