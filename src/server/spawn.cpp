#include "server/spawn.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/child_setup.h"
#include "server/layout.h"
#include "base/os_error.h"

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

// What the child reports when it gives up: which step failed, and its errno.
enum Step : int { RECORD = 1, PROGRAM = 2 };
struct Report {
  int step;
  int code;
};

// Sends the failure to the launcher and ends the child.
[[noreturn]] void report_failure(int report_fd, Step step, int code) {
  const Report report = {step, code};
  ssize_t ignored = write(report_fd, &report, sizeof report);
  (void)ignored;
  _exit(127);
}

}  // namespace

void close_each_other(int keep) {
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536)
    limit = 65536;
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd)
    if (fd != keep)
      close(fd);
}

namespace {

// Writes this process's pid to the new file `path`, its time taken from the
// local clock (a network volume would stamp its own); 0, or the errno with no
// file left. Async-signal-safe.
int record_self(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    return errno;
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, getpid()).ptr;
  const char* at = digits;
  int error = 0;
  while (at < end && error == 0) {
    ssize_t n = write(fd, at, static_cast<size_t>(end - at));
    if (n < 0 && errno != EINTR)
      error = errno;
    if (n > 0)
      at += n;
  }
  timespec now[2];
  if (error == 0 && clock_gettime(CLOCK_REALTIME, &now[0]) == 0) {
    now[1] = now[0];
    futimens(fd, now);  // else the write's own time stands
  }
  if (close(fd) != 0 && error == 0)
    error = errno;
  if (error != 0)
    unlink(path);
  return error;
}

// What the child needs, made ready by the launcher before it starts.
struct Child {
  const char* program;
  char* const* argv;
  const char* cwd;
  int out_fd;
  const char* record;  // null: none
  int report_fd;
};

// In the child before exec: only async-signal-safe calls, and nothing written
// to memory it shares with the launcher but its own stack.
[[noreturn]] void become_server(const char* program, char* const* argv, const char* cwd,
                                int out_fd, const char* record, int report_fd) {
  if (setsid() < 0)
    report_failure(report_fd, PROGRAM, errno);
  reset_signals();
  int in = open(NULL_DEVICE, O_RDONLY);
  if (in < 0)
    report_failure(report_fd, PROGRAM, errno);
  if (in != STDIN_FILENO && (dup2(in, STDIN_FILENO) < 0 || close(in) < 0))
    report_failure(report_fd, PROGRAM, errno);
  if (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(out_fd, STDERR_FILENO) < 0)
    report_failure(report_fd, PROGRAM, errno);
  if (chdir(cwd) != 0)
    report_failure(report_fd, PROGRAM, errno);
  // Recorded before it runs, and before the descriptors it inherited close:
  // the launcher's lock stays held until the record is whole, even when the
  // launcher itself has died meanwhile.
  if (record)
    if (int e = record_self(record))
      report_failure(report_fd, RECORD, e);
  close_others(report_fd);
  execv(program, argv);
  int e = errno;
  if (record)
    unlink(record);
  report_failure(report_fd, PROGRAM, e);
}

int run_child(void* arg) {
  const Child& c = *static_cast<const Child*>(arg);
  become_server(c.program, c.argv, c.cwd, c.out_fd, c.record, c.report_fd);
}

// Starts a child that sets up and runs `program`; the child's pid once exec
// has succeeded, else 0 with *err set and the child reaped.
pid_t fork_exec(const std::string& program, const std::vector<std::string>& argv,
                const std::string& cwd, int out_fd, const SelfRecord* record, std::string* err) {
  // A close-on-exec pipe: it closes unread when exec succeeds, and carries the
  // failure back when it does not.
  int report[2];
  if (pipe(report) != 0) {
    *err = os_error("pipe", errno);
    return 0;
  }
  fcntl(report[0], F_SETFD, FD_CLOEXEC);
  fcntl(report[1], F_SETFD, FD_CLOEXEC);
  std::vector<char*> args = make_argv(argv);
  Child child = {program.c_str(), args.data(), cwd.c_str(), out_fd,
                 record ? record->path.c_str() : nullptr, report[1]};
  pid_t pid = start_child(run_child, &child);
  int fork_error = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    *err = os_error("fork", fork_error);
    return 0;
  }
  Report failure = {};
  ssize_t n;
  do
    n = read(report[0], &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n != static_cast<ssize_t>(sizeof failure))
    return pid;
  waitpid(pid, nullptr, 0);
  *err = failure.step == RECORD ? os_error(record->name, failure.code) : os_error(program, failure.code);
  return 0;
}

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

// A child of our own and exec on every system: only such a child can write its
// record before it runs, and posix_spawn has no step for that.
pid_t spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, int out_fd,
                     const SelfRecord* record, std::string* err) {
  std::string program = find_program(argv.at(0), getenv("PATH"), cwd, err);
  if (program.empty())
    return 0;
  int output = output_above_std(out_fd);
  if (output < 0) {
    *err = os_error("fcntl", errno);
    return 0;
  }
  pid_t pid = fork_exec(program, argv, cwd, output, record, err);
  if (output != out_fd)
    close(output);
  return pid;
}

}  // namespace tolvane
