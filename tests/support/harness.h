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

/// The built launcher and the fixture server, as CMake placed them.
std::string launcher_binary();
std::string fixture_server_binary();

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

/// Makes a tree under a fresh temporary folder; `host` names the launcher folder.
Tree make_tree(std::string_view host = "host");

/// How a launcher run is set up, beyond its input.
struct RunOptions {
  std::vector<std::string> env;     // "NAME=value" entries over the test's environment
  std::vector<int> ignore_signals;  // ignored in the launcher, as a parent may leave them
  std::vector<int> block_signals;   // blocked in the launcher
  bool extra_fds = false;           // inherits descriptors 7 and 9 without close-on-exec
  bool end_input = false;           // closes stdin after the input; else it stays open, as the browser keeps it
  bool close_reply_pipe = false;    // the reader of stdout has gone before the launcher writes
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

/// Runs the launcher at `launcher` with `input` on stdin and waits for it.
Outcome run_launcher(const fs::path& launcher, std::string_view input, const RunOptions& options = {});

/// The body of the one frame that `out` must consist of; absent when `out` is
/// not exactly one frame.
std::optional<std::string> reply_body(std::string_view out);

/// Sends {"command": word} through the launcher and returns the reply body, or
/// "<no reply>" when `out` is not one frame.
std::string ask(const Tree& tree, std::string_view command, const RunOptions& options = {});

/// The file's content, or "" when it cannot be read.
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0644));

/// Whether `pid` still names a process (a zombie included).
bool process_exists(pid_t pid);

/// SIGKILL to the group that `pid` leads, when it still leads one; never group 0 or 1.
void kill_group(pid_t pid);

/// A listening socket on 127.0.0.1:port, or -1.
int listen_on(int port);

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
