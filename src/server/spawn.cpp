#include "server/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include "server/layout.h"
#include "server/os_error.h"

extern char** environ;

namespace tolvane {

namespace {

constexpr const char* DEFAULT_SEARCH = "/bin:/usr/bin";
constexpr const char* NULL_DEVICE = "/dev/null";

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

#if defined(__linux__)
// glibc keeps two signals of its own (32 and 33) that its sigaction refuses to
// name, and its posix_spawn leaves them ignored in the child; the raw system
// calls reach every signal.
void reset_signals() {
  // The kernel's struct sigaction, all zero: SIG_DFL, no flags, an empty mask.
  // Larger than any architecture's layout of it.
  alignas(8) unsigned char action[64] = {};
  constexpr unsigned long SET_SIZE = (NSIG - 1) / 8;  // the kernel's sigset_t
  for (int sig = 1; sig < NSIG; ++sig)
    syscall(SYS_rt_sigaction, sig, action, nullptr, SET_SIZE);  // KILL and STOP refuse; no matter
  alignas(8) unsigned char none[16] = {};
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, none, nullptr, SET_SIZE);
}
#else
void reset_signals() {
  for (int sig = 1; sig < NSIG; ++sig)
    signal(sig, SIG_DFL);  // SIGKILL, SIGSTOP and numbers without a signal refuse; no matter
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}
#endif

// Closes every descriptor from 3 up but `keep`.
void close_others(int keep) {
#if defined(__linux__) && defined(SYS_close_range)
  // One call instead of one per possible descriptor; Linux 5.9 and later.
  bool below = keep <= STDERR_FILENO + 1 ||
               syscall(SYS_close_range, STDERR_FILENO + 1, keep - 1, 0) == 0;
  if (below && syscall(SYS_close_range, keep + 1, ~0U, 0) == 0)
    return;
#endif
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536)
    limit = 65536;
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd)
    if (fd != keep)
      close(fd);
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_server(const char* program, char* const* argv, const char* cwd,
                                int out_fd, int report_fd) {
  if (setsid() < 0)
    report_failure(report_fd, errno);
  reset_signals();
  int in = open(NULL_DEVICE, O_RDONLY);
  if (in < 0)
    report_failure(report_fd, errno);
  if (in != STDIN_FILENO && (dup2(in, STDIN_FILENO) < 0 || close(in) < 0))
    report_failure(report_fd, errno);
  if (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(out_fd, STDERR_FILENO) < 0)
    report_failure(report_fd, errno);
  if (chdir(cwd) != 0)
    report_failure(report_fd, errno);
  close_others(report_fd);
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


// Apple's posix_spawn makes the session, closes every other descriptor and
// changes the directory itself. On Linux fork and exec serve, since glibc's
// posix_spawn leaves its own two signals ignored in the server; elsewhere too.
#if defined(__APPLE__)
// Sets the child's working directory in the spawn's actions.
int add_chdir(posix_spawn_file_actions_t* actions, const char* cwd, const char** call) {
#if defined(__MAC_26_0)
  // The POSIX name, new in macOS 26; the _np one is deprecated there. Not yet
  // built against a macOS 26 SDK here.
  if (__builtin_available(macOS 26.0, *)) {
    *call = "posix_spawn_file_actions_addchdir";
    return posix_spawn_file_actions_addchdir(actions, cwd);
  }
#endif
  *call = "posix_spawn_file_actions_addchdir_np";
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  // Deprecated only once the deployment target reaches macOS 26, where the
  // branch above is taken instead.
  return posix_spawn_file_actions_addchdir_np(actions, cwd);
#pragma clang diagnostic pop
}

// Fills in the child's set-up; "" when all is set, else the failing call's text.
std::string describe_child(posix_spawnattr_t* attr, posix_spawn_file_actions_t* actions,
                           const std::string& cwd, int out_fd) {
  // CLOEXEC_DEFAULT is Apple's way to close every descriptor that the actions
  // below do not name.
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                POSIX_SPAWN_CLOEXEC_DEFAULT;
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
  const char* call = "";
  if (int e = add_chdir(actions, cwd.c_str(), &call))
    return os_error(call, e);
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

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string find_program(const std::string& program, const char* search, const std::string& base,
                         std::string* err) {
  if (program.find('/') != std::string::npos)
    return program;
  std::string_view folders = search ? search : DEFAULT_SEARCH;
  bool refused = false;
  for (;;) {
    size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    // The child looks from its working directory, so a relative entry does too.
    std::string candidate;
    if (folder.empty() || folder == ".")
      candidate = join_path(base, program);
    else if (folder.front() != '/')
      candidate = join_path(join_path(base, folder), program);
    else
      candidate = join_path(folder, program);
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
  std::string program = find_program(argv.at(0), getenv("PATH"), cwd, err);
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
