// Holds the machine's own 127.0.0.1:9124 while the suite runs and records
// every connection made to it: no test may reach that port, so at the end the
// only connection recorded must be the check's own, which proves that the
// guard still listened. CTest runs `open` before every test and `check` after
// them all (the port_guard fixture).
//   port-guard open STATE    hold the port, or note why it cannot be held
//   port-guard check STATE   end the guard; fail on any connection but its own
// Where the tests use the machine's port themselves (no private network
// namespace, TOLVANE_TEST_NETNS=0) or something else holds it, there is nothing
// to guard: `open` notes why and `check` skips (77) saying so.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/netns.h"

namespace {

constexpr int SKIP = 77;
constexpr int PORT = 9124;
// A guard whose check never came ends by itself: no run lasts this long.
constexpr unsigned LIFETIME_SECONDS = 4 * 3600;

sockaddr_in loopback_port() {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a child of this process can have a private network namespace, as
// every port test would ask for one.
std::string why_no_namespace() {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0)
    return std::string("pipe: ") + std::strerror(errno);
  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return std::string("fork: ") + std::strerror(error);
  }
  if (child == 0) {
    close(pipe_fds[0]);
    const std::string& why = tolvane::testing::enter_private_network(tolvane::testing::Mapped::self);
    ssize_t unused = write(pipe_fds[1], why.data(), why.size());
    (void)unused;
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string why;
  char buffer[256];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    why.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  return why;
}

// The inode of the socket whose local end is 127.0.0.1:`port` and remote end
// the guarded port, from /proc/net/tcp; 0 when there is none.
unsigned long peer_inode(unsigned port) {
  std::ifstream tcp("/proc/net/tcp");
  char local[64], remote[64];
  char wanted_local[16], wanted_remote[16];
  std::snprintf(wanted_local, sizeof wanted_local, "0100007F:%04X", port);
  std::snprintf(wanted_remote, sizeof wanted_remote, "0100007F:%04X", PORT);
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    unsigned long inode = 0;
    unsigned slot = 0, state = 0, uid = 0;
    if (std::sscanf(line.c_str(), " %u: %63s %63s %X %*s %*s %*s %u %*s %lu", &slot, local, remote, &state, &uid,
                    &inode) == 6 &&
        std::strcmp(local, wanted_local) == 0 && std::strcmp(remote, wanted_remote) == 0)
      return inode;
  }
  return 0;
}

// Who holds the other end of a connection from 127.0.0.1:`port`: "pid
// command line (parent pid)", or "unknown" when it has already gone. Read
// before the guard closes its end.
std::string peer_process(unsigned port) {
  const unsigned long inode = peer_inode(port);
  if (inode == 0)
    return "unknown";
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = opendir("/proc");
  if (!proc)
    return "unknown";
  std::string who = "unknown";
  for (dirent* entry; who == "unknown" && (entry = readdir(proc));) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
      continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    DIR* fds = opendir((base + "/fd").c_str());
    if (!fds)
      continue;
    for (dirent* fd; (fd = readdir(fds));) {
      char target[64] = {};
      if (readlink((base + "/fd/" + fd->d_name).c_str(), target, sizeof target - 1) <= 0 || wanted != target)
        continue;
      std::string command = read_file(base + "/cmdline");
      for (char& c : command)
        if (c == '\0')
          c = ' ';
      const std::string stat = read_file(base + "/stat");
      size_t paren = stat.rfind(')');
      int parent = 0;
      if (paren != std::string::npos)
        std::sscanf(stat.c_str() + paren + 2, "%*c %d", &parent);
      who = std::string(entry->d_name) + " " + command + "(parent " + std::to_string(parent) + ")";
      break;
    }
    closedir(fds);
  }
  closedir(proc);
  return who;
}

// The guard's own life: each connection accepted, recorded as the peer's
// port and the time, and closed at once, so that a test that strays is not
// kept waiting but is still seen.
[[noreturn]] void guard(int listener, const std::string& record) {
  alarm(LIFETIME_SECONDS);
  for (;;) {
    sockaddr_in peer = {};
    socklen_t size = sizeof peer;
    int connection = accept(listener, reinterpret_cast<sockaddr*>(&peer), &size);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      _exit(1);
    }
    const unsigned port = ntohs(peer.sin_port);
    const std::string who = peer_process(port);
    close(connection);
    std::ofstream out(record, std::ios::app);
    out << port << " " << std::time(nullptr) << " " << who << "\n";
  }
}

// Whether `pid` is a guard that has not ended (a zombie's listener is closed).
bool guard_alive(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  if (read_file(proc + "/comm") != "port-guard\n")
    return false;
  const std::string stat = read_file(proc + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A guard left by a run whose check never came holds the port still: it is
// ended first, known by its name.
void end_old_guard(const std::string& state) {
  pid_t old = 0;
  if (std::sscanf(read_file(state).c_str(), "guard %d", &old) != 1 || old <= 1)
    return;
  if (!guard_alive(old) || kill(old, SIGTERM) != 0)
    return;
  for (int tries = 0; tries < 500 && guard_alive(old); ++tries)
    usleep(10 * 1000);
}

int open_guard(const std::string& state) {
  const std::string record = state + ".connections";
  end_old_guard(state);
  std::remove(record.c_str());
  auto nothing_to_guard = [&](const std::string& why) {
    std::printf("port-guard: nothing to guard: %s\n", why.c_str());
    return write_file(state, "skip " + why + "\n") ? 0 : 1;
  };
#if !defined(__linux__)
  return nothing_to_guard("the tests use the machine's port 9124 where there are no private network namespaces");
#endif
  const char* setting = std::getenv("TOLVANE_TEST_NETNS");
  if (setting && std::strcmp(setting, "0") == 0)
    return nothing_to_guard("TOLVANE_TEST_NETNS=0: the tests use the machine's port 9124 themselves");
  const std::string why = why_no_namespace();
  if (!why.empty())
    return nothing_to_guard("the tests use the machine's port 9124, with no private network namespace here (" +
                            why + ")");
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0)
    return nothing_to_guard(std::string("socket: ") + std::strerror(errno));
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback_port();
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 128) != 0) {
    int error = errno;
    close(listener);
    return nothing_to_guard("the machine's 127.0.0.1:9124 is held by another program (" +
                            std::string(std::strerror(error)) + ")");
  }
  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    close(listener);
    return nothing_to_guard(std::string("fork: ") + std::strerror(error));
  }
  if (child == 0) {
    // Out of CTest's sight: it waits for the test's output to close.
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2)
      close(null);
    guard(listener, record);
  }
  close(listener);
  std::printf("port-guard: guarding the machine's 127.0.0.1:9124 (process %d)\n", child);
  return write_file(state, "guard " + std::to_string(child) + "\n") ? 0 : 1;
}

// The local port of a connection of this process's own to the guarded port,
// or 0 when none could be made.
unsigned own_connection() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  sockaddr_in address = loopback_port();
  unsigned port = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    sockaddr_in local = {};
    socklen_t size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0)
      port = ntohs(local.sin_port);
    // The guard closes first: this read ends once it has recorded us.
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
  }
  close(fd);
  return port;
}

int check_guard(const std::string& state) {
  const std::string said = read_file(state);
  if (said.rfind("skip ", 0) == 0) {
    std::printf("port-guard: skipped: %s", said.substr(5).c_str());
    return SKIP;
  }
  pid_t guard_pid = 0;
  if (std::sscanf(said.c_str(), "guard %d", &guard_pid) != 1 || guard_pid <= 1) {
    std::printf("port-guard: no guard was opened (%s holds \"%s\")\n", state.c_str(), said.c_str());
    return 1;
  }
  const std::string record = state + ".connections";
  unsigned own = own_connection();
  std::string seen;
  // The guard writes its record after it closes: poll with a deadline.
  for (int tries = 0; tries < 500; ++tries) {
    seen = read_file(record);
    if (own != 0 && seen.find(std::to_string(own) + " ") != std::string::npos)
      break;
    usleep(10 * 1000);
  }
  kill(guard_pid, SIGTERM);
  std::remove(state.c_str());
  if (own == 0 || seen.find(std::to_string(own) + " ") == std::string::npos) {
    std::printf("port-guard: the guard no longer listened on 127.0.0.1:9124 (its own check was not seen)\n");
    return 1;
  }
  int strays = 0;
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(std::to_string(own) + " ", 0) == 0)
      continue;
    ++strays;
    std::printf("port-guard: the machine's 127.0.0.1:9124 was reached (peer port, time, process: %s)\n",
                line.c_str());
  }
  std::remove(record.c_str());
  if (strays != 0) {
    std::printf("port-guard: the guard sees every program on this machine, the suite's and others' alike; a "
                "connection whose process is \"unknown\" had closed before it could be named\n");
    return 1;
  }
  std::printf("port-guard: no test reached the machine's port 9124\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: port-guard open|check STATE\n");
    return 2;
  }
  std::string command = argv[1];
  if (command == "open")
    return open_guard(argv[2]);
  if (command == "check")
    return check_guard(argv[2]);
  std::fprintf(stderr, "port-guard: unknown command %s\n", argv[1]);
  return 2;
}
