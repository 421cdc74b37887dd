#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.h"

namespace tolvane::testing {

namespace fs = std::filesystem;

/// The built launcher, the fixture server, tolvane-nm and with-port, as CMake
/// placed them. (Their paths are this file's alone, so that the tests' own
/// objects are the same in every build folder and a compiler cache shares them.)
std::string launcher_binary();
std::string fixture_server_binary();
std::string nm_binary();
std::string with_port_binary();

/// Polls until `condition` holds or `limit` passes; never sleeps blindly.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

/// A temporary project tree: `repo` holds the launcher folder `here`, which holds
/// a copy of the launcher.
struct Tree {
  fs::path root;
  fs::path repo;
  fs::path here;
  fs::path launcher;
  fs::path pid_file() const { return here / ".tolvane.pid"; }
  fs::path log_file() const { return here / ".tolvane.log"; }
};

/// The folder trees are made in: TOLVANE_TEST_TMPDIR, else /tmp.
std::string temporary_base();

/// Makes a tree under a fresh folder in temporary_base(), through its canonical
/// path; `host` names the launcher folder.
Tree make_tree(std::string_view host = "host");

/// How a launcher run is set up, beyond its input.
struct RunOptions {
  std::vector<std::string> env;     // "NAME=value" entries over the test's environment
  std::vector<int> ignore_signals;  // ignored in the launcher, as a parent may leave them
  std::vector<int> block_signals;   // blocked in the launcher
  bool extra_fds = false;           // inherits descriptors 7 and 9 without close-on-exec
  bool end_input = false;           // closes stdin after the input; else it stays open, as the browser keeps it
  bool close_reply_pipe = false;    // the reader of stdout has gone before the launcher writes
  std::vector<std::string> wrapper; // a program and its arguments that run the launcher ("prlimit", ...)
  uid_t uid = 0;                    // when non-zero, the launcher runs as this user (and group `gid`); needs root
  gid_t gid = 0;
};

/// What one launcher run did.
struct Outcome {
  std::string out;
  std::string err;
  int exit_code = -1;   // -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, if any
  bool closed = false;  // stdout and stderr reached end of input once it ended
  rusage usage{};
};

/// A launcher started with nothing yet on its stdin: its pid and the test's ends
/// of its three pipes.
struct Started {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

/// A run's peak resident memory in KiB: Linux's getrusage gives KiB, XNU's bytes.
long max_rss_kib(const rusage& usage);

/// Starts the launcher at `launcher`, its stdin a pipe that nothing was written to.
Started start_launcher(const fs::path& launcher, const RunOptions& options = {});

/// Writes what remains of the input, gathers the output, waits for the run to
/// end and closes the pipes.
Outcome finish_launcher(const Started& started, std::string_view input, const RunOptions& options = {});

/// Runs the launcher at `launcher` with `input` on stdin and waits for it.
Outcome run_launcher(const fs::path& launcher, std::string_view input, const RunOptions& options = {});

/// Runs one launcher per input so that they overlap: all are started first,
/// then each is handed its input at once. Outcomes in the order of `inputs`.
std::vector<Outcome> run_at_once(const fs::path& launcher, const std::vector<std::string>& inputs,
                                 const RunOptions& options = {});

/// The body of the one frame that `out` must consist of; absent when `out` is
/// not exactly one frame.
std::optional<std::string> reply_body(std::string_view out);

/// Sends {"command": word} through the launcher and returns the reply body, or
/// "<no reply>" when `out` is not one frame.
std::string ask(const Tree& tree, std::string_view command, const RunOptions& options = {});

/// How a program run by run_program ended: its exit status (-1 when it did
/// not exit) and what it wrote on stdout and stderr together.
struct Ran {
  int status = -1;
  std::string out;
};

/// Runs `argv` (argv[0] a path) to its end, stdin this process's.
Ran run_program(const std::vector<std::string>& argv);

/// The file's content, or "" when it cannot be read.
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0644));

/// Whether `pid` still names a process (a zombie included).
bool process_exists(pid_t pid);

/// Whether `pid` has exited: no such process, or a zombie that waits for a reaper.
bool process_gone(pid_t pid);

/// The pids of every fixture server that wrote its record to `log`.
std::vector<pid_t> recorded_servers(std::string_view log);

/// The temporary records in `here` (`.tolvane.pid.<digits>`, `.tolvane.id.<digits>`).
std::vector<std::string> temporary_pid_files(const fs::path& here);

/// SIGKILL to the group that `pid` leads, when it still leads one; never group 0 or 1.
void kill_group(pid_t pid);

/// A listening socket on 127.0.0.1:port, or -1.
int listen_on(int port);

/// A child that idles as a recorded server does, leading a session of its own
/// (and so its group); killed and reaped when it goes out of scope. With a
/// non-zero `uid` it runs as that user (this process must be root).
struct SessionLeader {
  explicit SessionLeader(uid_t uid = 0);
  ~SessionLeader();
  SessionLeader(const SessionLeader&) = delete;
  SessionLeader& operator=(const SessionLeader&) = delete;
  pid_t pid = -1;
};

/// A child that leads its own process group but not its session, as a shell
/// job does; killed and reaped when it goes out of scope.
struct GroupLeader {
  GroupLeader();
  ~GroupLeader();
  GroupLeader(const GroupLeader&) = delete;
  GroupLeader& operator=(const GroupLeader&) = delete;
  pid_t pid = -1;
};

/// A child that leads a session of its own with a worker in a group of its
/// own in that session, both up when it returns; the leader ends at once
/// (a zombie until reaped) unless `leader_stays`. The leader's pid, or -1;
/// the test ends both groups and reaps the leader.
pid_t start_session_with_worker(bool leader_stays);

/// The id of a child that has ended and been reaped.
pid_t ended_pid();

/// Whether the child `pid` of this process is still alive: not yet ended.
bool child_alive(pid_t pid);

/// How many connections listen_unanswered tries before it gives up.
constexpr int UNANSWERED_TRIES = 64;

/// A listener on 127.0.0.1:port with a backlog of 1, filled until a new
/// connection request goes unanswered; -1 when it cannot be made or is not
/// filled within UNANSWERED_TRIES connections. *fillers receives the
/// connections that fill it; close them and the listener at the end.
int listen_unanswered(int port, std::vector<int>* fillers);

/// A process that does not lead its own group: a `sleep` in the group of a
/// shell that leads a fresh session. `leader` receives the shell's pid.
pid_t start_non_leader(pid_t* leader);

/// What the fixture server wrote to its log about how it was started, by key.
struct Record {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string get(std::string_view key) const;
};

/// The record for `pid` in the log file's text; empty when there is none.
Record find_record(std::string_view log, pid_t pid);

/// Waits for the record of server `pid` in `log_file`; empty after 10 s without one.
Record wait_for_record(const fs::path& log_file, pid_t pid);

/// Expects the record of a server started detached: its own session and group,
/// working directory `cwd`, only 0-2 open, no signal ignored or blocked, stdin
/// the null device, stdout and stderr one file, the environment's FIXTURE_MARK
/// `mark` and the arguments `args`.
void expect_detached(const Record& record, pid_t pid, const fs::path& cwd, std::string_view mark,
                     std::string_view args);

/// Test fixture: a private network, a fresh tree, and every server group it
/// remembers killed at the end.
class LauncherTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  void remember(pid_t pid) { servers_.push_back(pid); }
  /// Installs the fixture server as the packaged server executable.
  void install_fixture_binary(const fs::path& where);
  Tree tree;

private:
  std::vector<pid_t> servers_;
};

}  // namespace tolvane::testing
