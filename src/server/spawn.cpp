#include "server/spawn.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "server/child_setup.h"
#include "server/pid_file.h"
#include "server/process_table.h"
#include "server/readable.h"
#include "server/layout.h"
#include "base/os_error.h"

namespace tolvane {

namespace {

constexpr const char* DEFAULT_SEARCH = "/bin:/usr/bin";
constexpr const char* NULL_DEVICE = "/dev/null";

// How long a child may take to run its program or fail: the exec itself, of a
// program on a slow disk.
constexpr auto EXEC_WAIT = std::chrono::seconds(5);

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
enum Step : int { SESSION = 1, NULL_INPUT, STREAMS, FOLDER, IDENTITY, RECORD_ID, RECORD_PID, PROGRAM };
struct Report {
  int step;
  int code;
};

}  // namespace

void close_to_the_limit(int keep) {
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536)
    limit = 65536;
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd)
    if (fd != keep)
      close(fd);
}

namespace {

// Writes `size` bytes of `text` into the new file `path`, readable by all and
// writable by its owner alone; 0, or the errno with no file left.
// Async-signal-safe.
int write_record(const char* path, const char* text, size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return errno;
  const char* at = text;
  const char* end = text + size;
  int error = 0;
  while (at < end && error == 0) {
    ssize_t n = write(fd, at, static_cast<size_t>(end - at));
    if (n < 0 && errno != EINTR)
      error = errno;
    if (n > 0)
      at += n;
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
  const SelfRecord* record;  // null: none
  int report_fd;             // -1 where the child shares the launcher's memory
  Report* shared_report;     // the launcher's, where it does; null elsewhere
};

// Sends the failure to the launcher and ends the child: into the memory they
// share, which the launcher reads once the child has ended, or down the pipe.
[[noreturn]] void report_failure(const Child& c, Step step, int code) {
  const Report report = {step, code};
  if (c.shared_report) {
    *c.shared_report = report;
  } else {
    ssize_t ignored = write(c.report_fd, &report, sizeof report);
    (void)ignored;
  }
  _exit(127);
}

// Records this process, before it runs: its identity in the record's new
// identity file, "PID IDENTITY" and its place, then its pid alone in the new PID file. 0, or
// the failing step with *code, and nothing left. Async-signal-safe.
Step record_self(const SelfRecord& record, int* code) {
  char text[RECORD_LIMIT];
  char* at = std::to_chars(text, text + 24, getpid()).ptr;
  const size_t digits = static_cast<size_t>(at - text);
  *at++ = ' ';
  int n = own_identity(record.boot, at, sizeof text - static_cast<size_t>(at - text));
  if (n < 0) {
    *code = -n;
    return IDENTITY;
  }
  at += n;
  // Where it was made, read by the launcher before the child began.
  if (record.place.size() > sizeof text - static_cast<size_t>(at - text)) {
    *code = ENAMETOOLONG;
    return IDENTITY;
  }
  at = std::copy(record.place.begin(), record.place.end(), at);
  if ((*code = write_record(record.id_path.c_str(), text, static_cast<size_t>(at - text))))
    return RECORD_ID;
  if ((*code = write_record(record.pid_path.c_str(), text, digits))) {
    unlink(record.id_path.c_str());
    return RECORD_PID;
  }
  return Step(0);
}

// In the child before exec: only async-signal-safe calls, and nothing written
// to memory it shares with the launcher but its own stack and the report.
[[noreturn]] void become_server(const Child& c) {
  if (setsid() < 0)
    report_failure(c, SESSION, errno);
  reset_signals();
  int in = open(NULL_DEVICE, O_RDONLY);
  if (in < 0)
    report_failure(c, NULL_INPUT, errno);
  if (in != STDIN_FILENO && (dup2(in, STDIN_FILENO) < 0 || close(in) < 0))
    report_failure(c, STREAMS, errno);
  if (dup2(c.out_fd, STDOUT_FILENO) < 0 || dup2(c.out_fd, STDERR_FILENO) < 0)
    report_failure(c, STREAMS, errno);
  if (chdir(c.cwd) != 0)
    report_failure(c, FOLDER, errno);
  // Recorded before it runs, and before the descriptors it inherited close:
  // the launcher's lock stays held until the record is whole, even when the
  // launcher itself has died meanwhile.
  int code = 0;
  if (c.record)
    if (Step failed = record_self(*c.record, &code))
      report_failure(c, failed, code);
  close_inherited(c.report_fd);
  execv(c.program, c.argv);
  int e = errno;
  if (c.record) {
    unlink(c.record->pid_path.c_str());
    unlink(c.record->id_path.c_str());
  }
  report_failure(c, PROGRAM, e);
}

int run_child(void* arg) { become_server(*static_cast<const Child*>(arg)); }

// What a failed step of the child is reported as.
std::string step_error(Step step, int code, const std::string& program, const std::string& cwd,
                       const SelfRecord* record) {
  switch (step) {
  case SESSION: return os_error("setsid", code);
  case NULL_INPUT: return os_error(NULL_DEVICE, code);
  case STREAMS: return os_error("dup2", code);
  case FOLDER: return os_error(cwd, code);
  case IDENTITY: return os_error(OWN_IDENTITY_SOURCE, code);
  case RECORD_ID: return os_error(record->id_name, code);
  case RECORD_PID: return os_error(record->pid_name, code);
  case PROGRAM: break;
  }
  return os_error(program, code);
}

// Whether the child `pid`, whose report pipe closed without a word, ran its
// program: the pipe closes at exec and at exit alike. A child on its way out
// with the launcher's own command name never got to exec. True, or false
// with *err set and the child reaped.
bool ran_program(pid_t pid, const std::string& program, std::string* err) {
  // Not reaped first: a server that ran and ended at once is a zombie still,
  // whose name tells its exec from a death before it.
  std::string lookup;
  std::optional<ProcessFacts> facts = process_facts(pid, &lookup);
  if (!lookup.empty()) {
    end_child(pid, nullptr);
    *err = std::move(lookup);
    return false;
  }
  if (facts && !facts->exiting)
    return true;
  std::optional<ProcessFacts> self = process_facts(getpid(), &lookup);
  if (facts && self && facts->name != self->name)
    return true;  // it ran the program, which has ended at once: a start all the same
  end_child(pid, nullptr);
  *err = program + ": the server's process ended before it could run it";
  return false;
}

// Starts a child that sets up and runs `program`; the child's pid once exec
// has succeeded, else 0 with *err set and the child reaped.
pid_t fork_exec(const std::string& program, const std::vector<std::string>& argv,
                const std::string& cwd, int out_fd, const SelfRecord* record, std::string* err) {
  // A child in the launcher's memory writes its failure there, read once it
  // has exec'd or ended: no pipe, and no second wait. Elsewhere a close-on-exec
  // pipe closes unread when exec succeeds, and carries the failure back when
  // it does not.
  const bool shared = child_shares_memory();
  Report failure = {};
  int report[2] = {-1, -1};
  if (!shared && !report_pipe(report)) {
    *err = os_error("pipe", errno);
    return 0;
  }
  std::vector<char*> args = make_argv(argv);
  Child child = {program.c_str(), args.data(), cwd.c_str(), out_fd, record, report[1], shared ? &failure : nullptr};
  // The child is the launcher's own to reap: under a SIGCHLD that whoever
  // started the launcher left ignored, the kernel would reap it unasked and
  // free its id for another process before it is looked at or signalled.
  // The server then finds SIGCHLD at its default too, as every signal the
  // launcher was left ignoring.
  struct sigaction reap = {};
  reap.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &reap, nullptr);
  note_open_descriptors();
  pid_t pid = start_child(run_child, &child);
  int fork_error = errno;
  if (!shared)
    close(report[1]);
  if (pid < 0) {
    if (!shared)
      close(report[0]);
    *err = os_error("fork", fork_error);
    return 0;
  }
  ssize_t n = failure.step != 0 ? static_cast<ssize_t>(sizeof failure) : 0;
  int read_error = EIO;
  if (!shared) {
    // Bounded: the pipe ends at the child's exec or exit, unless our own copy
    // of its write end failed to close.
    n = -1;
    errno = ETIMEDOUT;
    if (wait_readable(report[0], EXEC_WAIT))
      do
        n = read(report[0], &failure, sizeof failure);
      while (n < 0 && errno == EINTR);
    read_error = n < 0 ? errno : EIO;
    close(report[0]);
  }
  if (n == static_cast<ssize_t>(sizeof failure)) {
    waitpid(pid, nullptr, 0);
    *err = step_error(static_cast<Step>(failure.step), failure.code, program, cwd, record);
    return 0;
  }
  if (n != 0) {
    end_child(pid, nullptr);  // a read that failed, or half a report: what the child did is unknown
    *err = os_error("read", read_error);
  } else if (ran_program(pid, program, err)) {
    return pid;
  }
  if (record) {  // the child may have recorded itself before it ended
    unlink(record->pid_path.c_str());
    unlink(record->id_path.c_str());
  }
  return 0;
}

}  // namespace

void end_child(pid_t pid, const SelfRecord* record) {
  kill(-pid, SIGKILL);  // its group, when it has made one: no other group can have its id
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (record) {
    unlink(record->pid_path.c_str());
    unlink(record->id_path.c_str());
  }
}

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
