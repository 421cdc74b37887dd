// A stand-in for the local server that reports how it was started. It writes one
// line to its standard output (the launcher's log file):
//   fixture-server pid=P sid=S pgid=G child=C cwd=D fds=0,1,2 ignored=.. blocked=..
//   stdin_null=1 out_is_err=1 sigign=X sigblk=Y mark=M args=a|b
// (sigign and sigblk: the kernel's own masks on Linux, which also show the
// signals that the C library hides from sigaction; "n/a" elsewhere)
// (FIXTURE_NAME, where given, becomes its command name first, on Linux)
// then, by FIXTURE_MODE, exits at once ("exit"), or keeps a child in its group and
// listens on 127.0.0.1:9124 ("listen", the default), idles ("idle"), listens
// and on SIGTERM goes on accepting for 1.5 s before it ends ("linger"), or
// listens and ignores SIGTERM ("stubborn"), leaves a worker in its group
// listening and exits ("leave"), or idles while a worker in a group of its own,
// in the same session, listens ("apart"), or listens on a thread of its own while
// its main thread calls pthread_exit ("threaded", with no child, so that nothing
// but its thread keeps it: Linux then shows the leader as a zombie whose thread
// group runs on), or daemonizes itself as a classic daemon does, out of its
// session ("escape": a fork that calls setsid and forks again, the grandchild
// listening, logged as "fixture-server daemon=D", and every process of the
// recorded session ended; no child in its group); with FIXTURE_HEAVY_MIB that worker
// holds that much memory, with FIXTURE_SLOW_EXIT it takes a second or so to
// exit, with FIXTURE_WORKER_CHILD it keeps a child in its
// group, and with FIXTURE_TRAP it marks the log at SIGTERM. Otherwise SIGTERM's default action
// ends it and its child (which, with FIXTURE_TRAP, says so in the log first).
// With FIXTURE_CHILD_PROGRAM the child runs that program as "PROGRAM
// root-member": a set-user-ID copy of this one, which then takes root for
// every one of its ids, as sudo would: a member of the group that the
// server's own user may not signal.
#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <vector>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

volatile sig_atomic_t terminated = 0;
void on_term(int) { terminated = 1; }

std::string signal_list(bool (*has)(int)) {
  std::string out;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!has(sig))
      continue;
    if (!out.empty())
      out += ',';
    out += std::to_string(sig);
  }
  return out.empty() ? "none" : out;
}

bool is_ignored(int sig) {
  struct sigaction action;
  return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

bool is_blocked(int sig) {
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

bool same_file(int fd, const char* path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_rdev == b.st_rdev;
}

bool same_open_file(int x, int y) {
  struct stat a, b;
  return fstat(x, &a) == 0 && fstat(y, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A line's value from /proc/self/status, as "0000000000000000"; "n/a" without one.
std::string kernel_status(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f)
    return "n/a";
  char line[512];
  std::string value = "n/a";
  const size_t length = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, length) != 0 || line[length] != ':')
      continue;
    value = line + length + 1;
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\n") + 1);
  }
  std::fclose(f);
  return value;
}

// Listens on 127.0.0.1:9124 until SIGTERM's default ends it, or, when it is
// caught, for 1.5 s more.
int serve() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(9124);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    std::printf("fixture-server cannot listen: %s\n", std::strerror(errno));
    return 1;
  }
  for (int rounds_after_term = 0; rounds_after_term < 150; rounds_after_term += terminated) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      int peer = accept(fd, nullptr, nullptr);
      if (peer >= 0)
        close(peer);
    }
  }
  return 0;
}

// Writes `mark` to the log and ends: for a SIGTERM handler (async-signal-safe).
[[noreturn]] void mark_and_end(const char* mark) {
  ssize_t ignored = write(STDOUT_FILENO, mark, std::strlen(mark));
  (void)ignored;
  _exit(0);
}

// fork(), and with FIXTURE_TRAP the child's handler for SIGTERM, `trap`, set.
// SIGTERM is held back across the fork until the trap is in place: a stop
// that comes at once, on a busy machine before the child has run at all,
// finds the trap, not SIGTERM's default action.
pid_t fork_with_trap(void (*trap)(int)) {
  const bool trapping = std::getenv("FIXTURE_TRAP") != nullptr;
  sigset_t term, was;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (trapping)
    sigprocmask(SIG_BLOCK, &term, &was);
  const pid_t pid = fork();
  if (pid == 0 && trapping)
    signal(SIGTERM, trap);
  if (trapping)
    sigprocmask(SIG_SETMASK, &was, nullptr);
  return pid;
}

// With FIXTURE_HEAVY_MIB, that much memory taken and touched: an exit lets go
// of it before it closes the descriptors, so the port stays held for some
// milliseconds after the process began to exit.
void hold_memory() {
  const char* mib = std::getenv("FIXTURE_HEAVY_MIB");
  if (!mib)
    return;
  const size_t size = static_cast<size_t>(std::atol(mib)) << 20;
#if defined(MAP_POPULATE)
  constexpr int POPULATE = MAP_POPULATE;  // Linux takes the pages in one call
#else
  constexpr int POPULATE = 0;
#endif
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | POPULATE, -1, 0);
  if (memory == MAP_FAILED)
    return;
  const long page = sysconf(_SC_PAGESIZE);
  for (size_t at = 0; at < size; at += static_cast<size_t>(page))
    static_cast<volatile char*>(memory)[at] = 1;
}

// With FIXTURE_SLOW_EXIT, one file of memory (128 MiB) mapped 128 times and
// every page of each mapping brought in: 16 GiB of address space, four million
// page entries that an exit tears down one by one before it closes the
// descriptors (a second or so), for the memory of one file. Returns once
// they are held.
void hold_slow_exit() {
  if (!std::getenv("FIXTURE_SLOW_EXIT"))
    return;
  constexpr size_t SIZE = size_t(128) << 20;
#if defined(__linux__)
  const int fd = memfd_create("fixture-slow-exit", MFD_CLOEXEC);
#else
  const std::string name = "/fixture-slow-exit." + std::to_string(getpid());
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  shm_unlink(name.c_str());
#endif
  if (fd < 0)
    return;
  if (ftruncate(fd, SIZE) != 0) {
    close(fd);
    return;
  }
  for (int i = 0; i < 128; ++i) {
#if defined(MAP_POPULATE)
    // Linux brings every page in with the mapping.
    if (mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0) == MAP_FAILED)
      break;
#else
    void* memory = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED)
      break;
    const long page = sysconf(_SC_PAGESIZE);
    for (size_t at = 0; at < SIZE; at += static_cast<size_t>(page))
      static_cast<volatile char*>(memory)[at] = 1;
#endif
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "root-member") == 0) {
    if (setgid(0) != 0 || setuid(0) != 0)
      return 1;
    for (;;)
      pause();
  }
#if defined(__linux__)
  if (const char* name = std::getenv("FIXTURE_NAME"))
    prctl(PR_SET_NAME, name);
#endif
  // Every open descriptor, however high, as /dev/fd lists them (its own
  // listing's descriptor left out).
  std::string fds;
  std::vector<int> open_fds;
  if (DIR* listing = opendir("/dev/fd")) {
    while (dirent* entry = readdir(listing))
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && std::atoi(entry->d_name) != dirfd(listing))
        open_fds.push_back(std::atoi(entry->d_name));
    closedir(listing);
  }
  std::sort(open_fds.begin(), open_fds.end());
  for (int fd : open_fds) {
    if (!fds.empty())
      fds += ',';
    fds += std::to_string(fd);
  }
  const char* mode = std::getenv("FIXTURE_MODE");
  const std::string how = mode ? mode : "listen";
  // The child idles in this process group until a signal to the group ends it.
  pid_t child = 0;
  // With FIXTURE_TRAP, the child marks the log when its group's SIGTERM
  // reaches it, and ends.
  if (how != "exit" && how != "threaded" && how != "escape" &&
      (child = fork_with_trap([](int) { mark_and_end("fixture-child got SIGTERM\n"); })) == 0) {
    if (const char* program = std::getenv("FIXTURE_CHILD_PROGRAM")) {
      execl(program, program, "root-member", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (;;)
      pause();
  }
  char cwd[4096] = "?";
  if (!getcwd(cwd, sizeof cwd))
    std::strcpy(cwd, "?");
  std::string args;
  for (int i = 0; i < argc; ++i) {
    if (i)
      args += '|';
    args += argv[i];
  }
  // What the server was started with, then its own handlers, set before
  // the record is written, which a stop may follow at once.
  const std::string ignored = signal_list(is_ignored), blocked = signal_list(is_blocked);
  const std::string sigign = kernel_status("SigIgn"), sigblk = kernel_status("SigBlk");
  if (how == "linger")
    signal(SIGTERM, on_term);
  if (how == "stubborn")
    signal(SIGTERM, SIG_IGN);
  const char* mark = std::getenv("FIXTURE_MARK");
  std::printf("fixture-server pid=%d sid=%d pgid=%d child=%d cwd=%s fds=%s ignored=%s blocked=%s "
              "stdin_null=%d out_is_err=%d sigign=%s sigblk=%s mark=%s args=%s\n",
              getpid(), getsid(0), getpgrp(), child, cwd, fds.c_str(), ignored.c_str(), blocked.c_str(),
              same_file(0, "/dev/null") ? 1 : 0, same_open_file(1, 2) ? 1 : 0, sigign.c_str(), sigblk.c_str(),
              mark ? mark : "", args.c_str());
  std::fflush(stdout);
  if (how == "exit")
    return 0;
  if (how == "listen" || how == "linger" || how == "stubborn")
    return serve();
  if (how == "escape") {
    const pid_t first = fork();
    if (first == 0) {
      if (setsid() < 0 || fork() != 0)
        _exit(0);
      std::printf("fixture-server daemon=%d\n", getpid());
      std::fflush(stdout);
      return serve();
    }
    // The recorded process ends once the daemon is on its own: nothing of
    // the session it leads is left.
    return first > 0 && waitpid(first, nullptr, 0) == first ? 0 : 1;
  }
  if (how == "threaded") {
    pthread_t server;
    if (pthread_create(&server, nullptr, [](void*) -> void* { std::exit(serve()); }, nullptr) != 0)
      return 1;
    pthread_exit(nullptr);  // the process runs on in its serving thread
  }
  if (how == "leave" || how == "apart") {
    // With FIXTURE_TRAP the worker marks the log at SIGTERM, and ends.
    pid_t worker = fork_with_trap([](int) { mark_and_end("fixture-worker got SIGTERM\n"); });
    if (worker == 0) {
      if (how == "apart")
        setpgid(0, 0);
      // With FIXTURE_WORKER_CHILD it keeps a child of its own in its group.
      if (std::getenv("FIXTURE_WORKER_CHILD")) {
        // Without the worker's trap: its SIGTERM's default action ends it.
        pid_t child = fork_with_trap(SIG_DFL);
        if (child == 0) {
          for (;;)
            pause();
        }
        std::printf("fixture-server worker_child=%d\n", child);
        std::fflush(stdout);
      }
      hold_memory();
      hold_slow_exit();
      return serve();
    }
    std::printf("fixture-server worker=%d\n", worker);
    std::fflush(stdout);
    if (how == "leave")
      return 0;
  }
  for (;;)
    pause();
}
