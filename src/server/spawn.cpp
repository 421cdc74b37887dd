#include "server/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/os_error.h"

extern char** environ;

namespace tolvane {

namespace {

constexpr const char* DEFAULT_SEARCH = "/bin:/usr/bin";
constexpr const char* NULL_DEVICE = "/dev/null";

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::vector<char*> make_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& arg : argv)
    out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

// The descriptor for the child's output, moved above 0-2 so that setting up
// the child's standard streams cannot close it first. -1 on failure.
int output_above_std(int out_fd) {
  if (out_fd > STDERR_FILENO)
    return out_fd;
  return fcntl(out_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

// Sends the child's errno to the launcher and ends the child.
[[noreturn]] void report_failure(int report_fd, int code) {
  ssize_t ignored = write(report_fd, &code, sizeof code);
  (void)ignored;
  _exit(127);
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_server(const char* program, char* const* argv, const char* cwd,
                                int out_fd, int report_fd) {
  if (setsid() < 0)
    report_failure(report_fd, errno);
  for (int sig = 1; sig < NSIG; ++sig)
    signal(sig, SIG_DFL);  // SIGKILL, SIGSTOP and numbers without a signal refuse; no matter
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int in = open(NULL_DEVICE, O_RDONLY);
  if (in < 0)
    report_failure(report_fd, errno);
  if (in != STDIN_FILENO && (dup2(in, STDIN_FILENO) < 0 || close(in) < 0))
    report_failure(report_fd, errno);
  if (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(out_fd, STDERR_FILENO) < 0)
    report_failure(report_fd, errno);
  if (chdir(cwd) != 0)
    report_failure(report_fd, errno);
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536)
    limit = 65536;
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd)
    if (fd != report_fd)
      close(fd);
  execv(program, argv);
  report_failure(report_fd, errno);
}

// Forks, and in the child sets up and runs `program`; the child's pid once exec
// has succeeded, else 0 with *err set and the child reaped.
pid_t fork_exec(const std::string& program, const std::vector<std::string>& argv,
                const std::string& cwd, int out_fd, std::string* err) {
  // A close-on-exec pipe: it closes unread when exec succeeds, and carries the
  // errno back when it fails.
  int report[2];
  if (pipe(report) != 0) {
    *err = os_error("pipe", errno);
    return 0;
  }
  fcntl(report[0], F_SETFD, FD_CLOEXEC);
  fcntl(report[1], F_SETFD, FD_CLOEXEC);
  std::vector<char*> args = make_argv(argv);
  pid_t pid = fork();
  if (pid == 0)
    become_server(program.c_str(), args.data(), cwd.c_str(), out_fd, report[1]);
  int fork_error = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    *err = os_error("fork", fork_error);
    return 0;
  }
  int code = 0;
  ssize_t n;
  do
    n = read(report[0], &code, sizeof code);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    waitpid(pid, nullptr, 0);
    *err = os_error(program, code);
    return 0;
  }
  return pid;
}

using Starter = pid_t (*)(const std::string& program, const std::vector<std::string>& argv,
                          const std::string& cwd, int out_fd, std::string* err);


// posix_spawn serves when it can make the session, close every other descriptor
// and change the directory itself: glibc 2.34 and later, and Apple's. Elsewhere
// fork and exec do it.
#if defined(__APPLE__) || \
    (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)))
// Fills in the child's set-up; "" when all is set, else the failing call's text.
std::string describe_child(posix_spawnattr_t* attr, posix_spawn_file_actions_t* actions,
                           const std::string& cwd, int out_fd) {
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  // Apple's way to close every descriptor that the actions below do not name.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (int e = posix_spawnattr_setflags(attr, flags))
    return os_error("posix_spawnattr_setflags", e);
  sigset_t all, none;
  sigfillset(&all);
  // These two cannot be caught or ignored, and some systems refuse them here.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  if (int e = posix_spawnattr_setsigdefault(attr, &all))
    return os_error("posix_spawnattr_setsigdefault", e);
  if (int e = posix_spawnattr_setsigmask(attr, &none))
    return os_error("posix_spawnattr_setsigmask", e);
  if (int e = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, NULL_DEVICE, O_RDONLY, 0))
    return os_error("posix_spawn_file_actions_addopen", e);
  if (int e = posix_spawn_file_actions_adddup2(actions, out_fd, STDOUT_FILENO))
    return os_error("posix_spawn_file_actions_adddup2", e);
  if (int e = posix_spawn_file_actions_adddup2(actions, out_fd, STDERR_FILENO))
    return os_error("posix_spawn_file_actions_adddup2", e);
  if (int e = posix_spawn_file_actions_addchdir_np(actions, cwd.c_str()))
    return os_error("posix_spawn_file_actions_addchdir_np", e);
#if !defined(__APPLE__)
  if (int e = posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1))
    return os_error("posix_spawn_file_actions_addclosefrom_np", e);
#endif
  return {};
}

pid_t spawn_posix(const std::string& program, const std::vector<std::string>& argv,
                  const std::string& cwd, int out_fd, std::string* err) {
  posix_spawnattr_t attr;
  if (int e = posix_spawnattr_init(&attr)) {
    *err = os_error("posix_spawnattr_init", e);
    return 0;
  }
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions)) {
    posix_spawnattr_destroy(&attr);
    *err = os_error("posix_spawn_file_actions_init", e);
    return 0;
  }
  std::string failure = describe_child(&attr, &actions, cwd, out_fd);
  pid_t pid = 0;
  if (failure.empty()) {
    std::vector<char*> args = make_argv(argv);
    if (int e = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ)) {
      failure = os_error(program, e);
      pid = 0;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (!failure.empty())
    *err = std::move(failure);
  return pid;
}

constexpr Starter PREFERRED = spawn_posix;
#else
constexpr Starter PREFERRED = fork_exec;
#endif

}  // namespace

std::string find_program(const std::string& program, const char* search, std::string* err) {
  if (program.find('/') != std::string::npos)
    return program;
  std::string_view folders = search ? search : DEFAULT_SEARCH;
  bool refused = false;
  for (;;) {
    size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    std::string candidate = folder.empty() ? std::string(".") : std::string(folder);
    candidate += '/';
    candidate += program;
    if (is_executable_file(candidate))
      return candidate;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0)
      refused = true;  // execvp meets EACCES here and looks on
    if (colon == std::string_view::npos)
      break;
    folders.remove_prefix(colon + 1);
  }
  *err = os_error(program, refused ? EACCES : ENOENT);
  return {};
}

namespace {

pid_t spawn_through(Starter starter, const std::vector<std::string>& argv, const std::string& cwd,
                    int out_fd, std::string* err) {
  std::string program = find_program(argv.at(0), getenv("PATH"), err);
  if (program.empty())
    return 0;
  int output = output_above_std(out_fd);
  if (output < 0) {
    *err = os_error("fcntl", errno);
    return 0;
  }
  pid_t pid = starter(program, argv, cwd, output, err);
  if (output != out_fd)
    close(output);
  return pid;
}

}  // namespace

pid_t spawn_detached_fork(const std::vector<std::string>& argv, const std::string& cwd,
                          int out_fd, std::string* err) {
  return spawn_through(fork_exec, argv, cwd, out_fd, err);
}

pid_t spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, int out_fd,
                     std::string* err) {
  return spawn_through(PREFERRED, argv, cwd, out_fd, err);
}

}  // namespace tolvane
