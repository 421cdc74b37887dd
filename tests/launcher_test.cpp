// The launcher as the browser runs it: the built executable copied into a
// temporary project tree, one frame through real pipes, real processes in the
// PID file and real listeners on the port, inside a private network namespace.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#if defined(__linux__)
#include <sched.h>
#endif
#include <sys/file.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/user_name.h"
#include "messaging/channel.h"
#include "server/probes.h"
#include "server/process_table.h"
#include "server/run_lock.h"
#include "server/spawn.h"
#include "server/start.h"
#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;

constexpr std::string_view NOTHING_RUNS = R"({"ok": true, "running": false, "pid": null})";
constexpr std::string_view STOPPED_NOTHING = R"({"ok": true, "running": false})";

// How an external reply names the listener, process `pid` of command name
// `program`: macOS does not tell the launcher, which then names none.
std::string listener_named(pid_t pid, std::string_view program) {
#if defined(__APPLE__) || defined(TOLVANE_DARWIN)
  (void)pid;
  (void)program;
  return {};
#else
  return std::string(program) + " (PID " + std::to_string(pid) + ")";
#endif
}

// The `detail` of an external reply for another program on the port, named `named` where it is.
std::string listens_detail(const std::string& named) {
  return "another program listens on 127.0.0.1:9124" + (named.empty() ? "" : ": " + named);
}

// The `detail` of an external reply whose recorded server's session has ended.
std::string left_detail(const std::string& named) {
  return "the recorded server's session ended while 127.0.0.1:9124 still answers: a server that leaves its "
         "session cannot be stopped by the launcher" + (named.empty() ? "" : "; " + named + " listens there");
}

// Status's answer, start's, and stop's refusal, for a listener the launcher did not start.
std::string external_reply(const std::string& detail) {
  return R"({"ok": true, "running": true, "pid": null, "external": true, "detail": ")" + detail + R"("})";
}

std::string already_external(const std::string& detail) {
  return R"({"ok": true, "running": true, "pid": null, "already_running": true, "external": true, "detail": ")" +
         detail + R"("})";
}

std::string refused_reply(const std::string& detail) {
  return R"({"ok": false, "running": true, "external": true, "error": "A tolvane is running that this )"
         R"(launcher did not start; stop it where it was started.", "detail": ")" + detail + R"("})";
}

// This process's command name as the system keeps it (Linux: /proc/self/comm); "" where it cannot be read.
std::string own_name() {
  std::string name = tolvane::testing::read_file("/proc/self/comm");
  if (!name.empty() && name.back() == '\n')
    name.pop_back();
  return name;
}

// The detail for a listener of this test process's own.
std::string own_listener() { return listens_detail(listener_named(getpid(), own_name())); }

pid_t member_pid(const std::string& body, const char* name) {
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object() || !reply.contains(name) || !reply[name].is_number_integer())
    return 0;
  return reply[name].get<pid_t>();
}

std::string running_reply(pid_t pid) {
  return R"({"ok": true, "running": true, "pid": )" + std::to_string(pid) + "}";
}

std::string started_reply(pid_t pid, const std::string& via) {
  return R"({"ok": true, "running": true, "pid": )" + std::to_string(pid) + R"(, "launched_via": ")" +
         via + R"("})";
}

// A stop's refusal of a record whose identity was never written: the time
// rule alone signals nothing.
std::string not_known_reply(const Tree& tree, pid_t pid) {
  return R"({"ok": false, "error": "PID )" + std::to_string(pid) +
         " is not known to be the server: no identity was recorded for it (" + (tree.here / ".tolvane.id").string() +
         "); if it is the server, end it yourself and remove " + tree.pid_file().string() + R"(", "pid": )" +
         std::to_string(pid) + "}";
}

std::string already_reply(pid_t pid) {
  return R"({"ok": true, "running": true, "pid": )" + std::to_string(pid) + R"(, "already_running": true})";
}

std::string stopped_reply(pid_t pid) {
  return R"({"ok": true, "running": false, "stopped_pid": )" + std::to_string(pid) + "}";
}

// Sets the file's modification time `back` before now.
void set_back(const fs::path& path, std::chrono::seconds back) {
  const auto then = std::chrono::system_clock::now() - back;
  const auto since = then.time_since_epoch();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec t = {static_cast<time_t>(whole.count()),
                      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count())};
  const timespec times[2] = {t, t};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class Launcher : public LauncherTest {
protected:
  // Makes the fixture server the packaged server executable.
  fs::path use_binary() {
    fs::path binary = tree.here / "tolvane-server";
    install_fixture_binary(binary);
    return binary;
  }
  // Options for a run whose fixture server behaves as `mode`, with no python3
  // to be found unless a test puts one on PATH.
  RunOptions with(std::string mode) {
    RunOptions o;
    o.env = {"FIXTURE_MODE=" + mode, "PATH=" + (tree.root / "bin").string()};
    return o;
  }
  pid_t start_server(const RunOptions& options) {
    std::string body = ask(tree, "start", options);
    pid_t pid = member_pid(body, "pid");
    EXPECT_GT(pid, 1) << body;
    remember(pid);
    return pid;
  }
  Record record_of(pid_t pid) { return wait_for_record(tree.log_file(), pid); }
};

// Catches: a word taken from the wrong place, an exact comparison loosened, a
// reply to a message that must get none, or a run that ends non-zero or talks
// on stderr.
TEST_F(Launcher, DispatchesEachMessageToItsCommand) {
  const std::string START_FAILS =
      R"({"ok": false, "error": ")" + (tree.here / "server.py").string() + R"(: No such file or directory"})";
  const struct {
    std::string input;
    std::optional<std::string_view> reply;  // absent: no reply at all
  } CASES[] = {
      {frame(R"({"command": "status"})"), NOTHING_RUNS},
      {frame(R"({"command": "start"})"), START_FAILS},
      {frame(R"({"command": "stop"})"), STOPPED_NOTHING},
      {frame(R"({"command": "stop", "command": "start"})"), START_FAILS},
      {frame(R"({"command": "stop", "origin": "x", "n": [1]})"), STOPPED_NOTHING},
      {frame("{}"), NOTHING_RUNS},
      {frame(R"({"command": null})"), NOTHING_RUNS},
      {frame(R"({"command": 1})"), NOTHING_RUNS},
      {frame(R"({"command": "START"})"), NOTHING_RUNS},
      {frame(R"({"command": " stop"})"), NOTHING_RUNS},
      {frame(R"({"command": "restart"})"), NOTHING_RUNS},
      {frame(R"({"command": "stopped"})"), NOTHING_RUNS},
      {frame(R"({"command": "starts"})"), NOTHING_RUNS},
      {frame(R"({"command": "sto"})"), NOTHING_RUNS},
      {frame("false"), NOTHING_RUNS},
      {frame("0"), NOTHING_RUNS},
      {frame("\"\""), NOTHING_RUNS},
      {frame("[]"), NOTHING_RUNS},
      {frame("true"), NOTHING_RUNS},
      {frame("[1]"), NOTHING_RUNS},
      {frame("\"stop\""), NOTHING_RUNS},
      {frame("5"), NOTHING_RUNS},
      {frame("{} \n"), NOTHING_RUNS},
      {frame("null"), std::nullopt},
      {frame("{\"command\": \"stop\"} x"), std::nullopt},
      {frame("\xEF\xBB\xBF{}"), std::nullopt},
      {frame(""), std::nullopt},
      {"", std::nullopt},
      {std::string("\x02\x00\x00", 3), std::nullopt},
      {length_field(40) + "{}", NOTHING_RUNS},  // cut short by the end of input, still whole
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    RunOptions options = with("idle");
    options.end_input = true;
    Outcome run = run_launcher(tree.launcher, c.input, options);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    if (c.reply)
      EXPECT_EQ(reply_body(run.out), std::string(*c.reply));
    else
      EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(tree.pid_file()));
  EXPECT_FALSE(fs::exists(tree.log_file()));  // no script, no start: nothing opened
}

// Catches: a launcher that waits for the end of input, or reads a second frame:
// the browser keeps stdin open after the one message.
TEST_F(Launcher, AnswersWhileStdinStaysOpen) {
  Outcome run = run_launcher(tree.launcher, frame(R"({"command": "status"})") + frame(R"({"command": "stop"})"));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(reply_body(run.out), std::string(NOTHING_RUNS));
}

// Catches: memory sized by the length field instead of the bytes that came.
TEST_F(Launcher, HugeAnnouncedLengthStaysSmall) {
  RunOptions options;
  options.end_input = true;
  Outcome plain = run_launcher(tree.launcher, frame(R"({"command": "status"})"), options);
  Outcome huge = run_launcher(tree.launcher, length_field(0xFFFFFFFFu) + R"({"command": "status"})", options);
  EXPECT_EQ(reply_body(huge.out), std::string(NOTHING_RUNS));
  EXPECT_EQ(huge.exit_code, 0);
  EXPECT_LT(max_rss_kib(huge.usage), max_rss_kib(plain.usage) + 4 * 1024);
}

// Catches: status built from the wrong probe, a non-leader taken for the
// server, or a stale PID file touched.
TEST_F(Launcher, StatusReportsWhatTheProbesFind) {
  {
    SessionLeader server;
    std::string padded = " ";
    padded += std::to_string(server.pid);
    padded += '\n';
    write_file(tree.pid_file(), padded);
    EXPECT_EQ(ask(tree, "status"), running_reply(server.pid));  // the port is closed: not probed
  }
  const std::string stale = std::to_string(ended_pid());
  write_file(tree.pid_file(), stale);
  EXPECT_EQ(ask(tree, "status"), NOTHING_RUNS);
  EXPECT_EQ(read_file(tree.pid_file()), stale);

  pid_t shell = 0;
  pid_t follower = start_non_leader(&shell);
  ASSERT_GT(follower, 1);
  write_file(tree.pid_file(), std::to_string(follower));
  EXPECT_EQ(ask(tree, "status"), NOTHING_RUNS);
  kill(-shell, SIGKILL);
  waitpid(shell, nullptr, 0);

  fs::remove(tree.pid_file());
  int listener = listen_on(HTTP_PORT);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(ask(tree, "status"), external_reply(own_listener()));
  write_file(tree.pid_file(), "letters");
  EXPECT_EQ(ask(tree, "status"), external_reply(own_listener()));
  close(listener);
}

// Catches: a server that inherits the launcher's session, pipes, stray
// descriptors, ignored or blocked signals, or runs elsewhere than the project root.
TEST_F(Launcher, StartDetachesTheServerCleanly) {
  const fs::path binary = use_binary();
  RunOptions options = with("idle");
  options.env.push_back("FIXTURE_MARK=from-browser");
  options.extra_fds = true;
  options.ignore_signals = {SIGINT, SIGHUP, SIGTERM};
  options.block_signals = {SIGTERM, SIGUSR1};
#if defined(SIGRTMIN)
  // A real-time signal too, where there are any: a reset that stopped at 31
  // would leave it.
  options.ignore_signals.push_back(SIGRTMIN + 3);
  options.block_signals.push_back(SIGRTMIN + 3);
#endif
  std::string body = ask(tree, "start", options);  // ask() also checks stdout reached its end
  pid_t pid = member_pid(body, "pid");
  remember(pid);
  EXPECT_EQ(body, started_reply(pid, binary.string()));
  EXPECT_EQ(read_file(tree.pid_file()), std::to_string(pid));

  expect_detached(record_of(pid), pid, tree.repo, "from-browser", binary.string());

  EXPECT_EQ(ask(tree, "start"), R"({"ok": true, "running": true, "pid": )" + std::to_string(pid) +
                                    R"(, "already_running": true})");
  EXPECT_EQ(ask(tree, "status"), running_reply(pid));
}

// Catches: the wrong interpreter or script for each layout, or a fallback to
// the next choice after the chosen one fails.
TEST_F(Launcher, StartFollowsTheLaunchPlan) {
  const std::string script = (tree.here / "server.py").string();
  write_file(script, "# run by the fixture, which reads nothing of it\n");
  fs::path bin = tree.root / "bin";
  install_fixture_binary(bin / "python3");
  pid_t pid = start_server(with("idle"));
  // Run as found, by its path: Python does not look on PATH again for itself.
  EXPECT_EQ(record_of(pid).get("args"), (bin / "python3").string() + "|" + script);
  ASSERT_EQ(ask(tree, "stop"), R"({"ok": true, "running": false, "stopped_pid": )" + std::to_string(pid) + "}");

  const fs::path venv_py = tree.repo / ".venv" / "bin" / "python";
  install_fixture_binary(venv_py);
  std::string body = ask(tree, "start", with("idle"));
  pid = member_pid(body, "pid");
  remember(pid);
  EXPECT_EQ(body, started_reply(pid, venv_py.string()));
  EXPECT_EQ(record_of(pid).get("args"), venv_py.string() + "|" + script);
  ASSERT_EQ(ask(tree, "stop"), R"({"ok": true, "running": false, "stopped_pid": )" + std::to_string(pid) + "}");

  const fs::path binary = tree.here / "tolvane-server";
  write_file(binary, "#!/bin/sh\nexit 0\n", fs::perms(0644));  // chosen, though it cannot run
  EXPECT_EQ(ask(tree, "start", with("idle")),
            R"({"ok": false, "error": ")" + binary.string() + R"(: Permission denied"})");
  EXPECT_FALSE(fs::exists(tree.pid_file()));
}

// Catches: a failed start reported as a server, a PID file written for it, or
// an error text that is not the system's, escaped for the extension.
TEST_F(Launcher, StartFailuresAreReplies) {
  fs::remove_all(tree.root);
  tree = make_tree("h\xC3\xB4st");  // a launcher folder with a non-ASCII letter
  std::string here = tree.here.string();
  std::string escaped = here.replace(here.find("\xC3\xB4"), 2, "\\u00f4");
  write_file(tree.here / "tolvane-server", "MZ\x90 bytes of no program", fs::perms(0755));
  write_file(tree.pid_file(), std::to_string(ended_pid()));
  const std::string stale = read_file(tree.pid_file());
  EXPECT_EQ(ask(tree, "start", with("idle")),
            R"({"ok": false, "error": ")" + escaped + R"(/tolvane-server: Exec format error"})");
  EXPECT_EQ(read_file(tree.pid_file()), stale);
  EXPECT_TRUE(fs::exists(tree.log_file()));

  fs::remove(tree.here / "tolvane-server");
  fs::remove(tree.log_file());
  fs::create_directory(tree.log_file());
  install_fixture_binary(tree.here / "tolvane-server");
  EXPECT_EQ(ask(tree, "start", with("idle")),
            R"({"ok": false, "error": ")" + escaped + R"(/.tolvane.log: Not a regular file"})");
  EXPECT_EQ(read_file(tree.pid_file()), stale);
}

// Catches: a server started beside one already listening, or a PID file
// written for a server that was not started.
TEST_F(Launcher, StartLeavesAServerOnThePortAlone) {
  use_binary();
  int listener = listen_on(HTTP_PORT);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(ask(tree, "start", with("idle")), already_external(own_listener()));
  EXPECT_FALSE(fs::exists(tree.pid_file()));
  EXPECT_FALSE(fs::exists(tree.log_file()));
  EXPECT_EQ(ask(tree, "stop"), refused_reply(own_listener()));
  close(listener);
}

// Catches: a stale PID file blocking a start, or a log truncated by one.
TEST_F(Launcher, RestartsOverAStalePidFileAndAppendsTheLog) {
  use_binary();
  write_file(tree.pid_file(), std::to_string(ended_pid()));
  write_file(tree.log_file(), "earlier output\n");
  pid_t first = start_server(with("exit"));  // a server that ends at once is still started
  EXPECT_EQ(read_file(tree.pid_file()), std::to_string(first));
  record_of(first);
  ASSERT_TRUE(wait_until([&] { return ask(tree, "status") == NOTHING_RUNS; }));
  pid_t second = start_server(with("idle"));
  EXPECT_NE(second, first);
  EXPECT_EQ(read_file(tree.pid_file()), std::to_string(second));
  record_of(second);
  std::string log = read_file(tree.log_file());
  EXPECT_EQ(log.rfind("earlier output\n", 0), 0u);
  EXPECT_FALSE(find_record(log, first).fields.empty());
  EXPECT_FALSE(find_record(log, second).fields.empty());
}

// Catches: a server left running when its PID cannot be recorded: no later
// stop could end it.
TEST_F(Launcher, AServerWhosePidCannotBeRecordedIsEnded) {
  use_binary();
  fs::create_directory(tree.pid_file());
  EXPECT_EQ(ask(tree, "start", with("listen")),
            R"({"ok": false, "error": ")" + tree.pid_file().string() + R"(: Is a directory"})");
  std::vector<pid_t> started = recorded_servers(read_file(tree.log_file()));
  for (pid_t pid : started)
    EXPECT_TRUE(process_gone(pid)) << pid;  // reaped by the launcher before its reply
  EXPECT_FALSE(port_alive());
  EXPECT_TRUE(temporary_pid_files(tree.here).empty());
  EXPECT_EQ(ask(tree, "status"), NOTHING_RUNS);
}

// Catches: a browser that has gone taken as a reason to undo the start, or a
// run that dies of SIGPIPE or complains on stderr.
TEST_F(Launcher, AServerWhoseReplyCannotBeWrittenRunsOn) {
  use_binary();
  RunOptions options = with("idle");
  options.close_reply_pipe = true;
  Outcome run = run_launcher(tree.launcher, frame(R"({"command": "start"})"), options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.err, "");
  pid_t started = static_cast<pid_t>(std::stol(read_file(tree.pid_file())));
  remember(started);
  EXPECT_FALSE(process_gone(started));
  EXPECT_EQ(ask(tree, "status"), running_reply(started));
}

// Where `program` is on PATH; "" when it is not there.
std::string find_on_path(const char* program) {
  std::string err;
  return find_program(program, getenv("PATH"), "/", &err);
}

// Runs the launcher under strace with `inject` (strace's -e inject=...) on
// the launcher's own system calls `calls` (not its children's); a wrapper
// for RunOptions.
std::vector<std::string> under_strace(const std::string& strace, const std::string& calls, const std::string& inject) {
  return {strace, "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e", "inject=" + calls + ":" + inject};
}

// A sanitizer build's leak check refuses to run under ptrace; elsewhere this is ignored.
constexpr const char* NO_LEAK_CHECK = "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1";

// The stop's two ways to wait for the server's end: woken by the watch on its
// leader (a pidfd; a kqueue on a Mac), and polling alone, as on a kernel
// without pidfds (pidfd_open failing with ENOSYS). The second needs strace,
// and is left out where there is none.
struct StopWay {
  const char* name;
  RunOptions options;
};

std::vector<StopWay> stop_ways() {
  std::vector<StopWay> ways = {{"woken by the leader's exit", {}}};
  const std::string strace = find_on_path("strace");
  if (strace.empty())
    return ways;
  RunOptions polling;
  polling.wrapper = under_strace(strace, "pidfd_open", "error=ENOSYS");
  polling.env.push_back(NO_LEAK_CHECK);
  ways.push_back({"polling alone", polling});
  return ways;
}

// Catches: SIGTERM sent to the server alone, a PID file left after a stop, or a
// stop that touches a server it did not start.
TEST_F(Launcher, StopEndsTheWholeGroupAndClearsTheRecord) {
  use_binary();
  for (const StopWay& way : stop_ways()) {
    SCOPED_TRACE(way.name);
    fs::remove(tree.log_file());
    RunOptions trapping = with("idle");
    trapping.env.push_back("FIXTURE_TRAP=1");  // the group's other member marks the log at SIGTERM
    pid_t pid = start_server(trapping);
    pid_t child = static_cast<pid_t>(std::stol(record_of(pid).get("child")));
    ASSERT_GT(child, 1);
    EXPECT_EQ(ask(tree, "stop", way.options), stopped_reply(pid));
    EXPECT_FALSE(fs::exists(tree.pid_file()));
    EXPECT_TRUE(wait_until([&] { return !process_exists(pid) && !process_exists(child); }));
    EXPECT_NE(read_file(tree.log_file()).find("fixture-child got SIGTERM"), std::string::npos)
        << "the group's member did not get SIGTERM (SIGKILL after the wait, or nothing)";
    EXPECT_EQ(ask(tree, "stop", way.options), STOPPED_NOTHING);
  }

  write_file(tree.pid_file(), std::to_string(ended_pid()));
  EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
  EXPECT_FALSE(fs::exists(tree.pid_file()));

  write_file(tree.pid_file(), std::to_string(ended_pid()));
  int listener = listen_on(HTTP_PORT);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(ask(tree, "stop"), refused_reply(own_listener()));
  EXPECT_FALSE(fs::exists(tree.pid_file()));
  close(listener);
}

// Catches: a process that merely reuses the recorded id taken for the server:
// reported, blocking a start, or its group sent SIGTERM, and that group can be
// the browser's own. None leads its own session and began before its PID file.
TEST_F(Launcher, StrangersInThePidFileAreLeftAlone) {
  use_binary();
  enum Kind { FOLLOWER, SHELL_JOB, YOUNGER_THAN_FILE };
  for (Kind kind : {FOLLOWER, SHELL_JOB, YOUNGER_THAN_FILE}) {
    SCOPED_TRACE(kind);
    pid_t shell = 0;
    std::optional<GroupLeader> job;
    std::optional<SessionLeader> leader;
    pid_t stranger = 0;
    if (kind == FOLLOWER)
      stranger = start_non_leader(&shell);  // in the group of a session leader
    if (kind == SHELL_JOB)
      stranger = job.emplace().pid;
    if (kind == YOUNGER_THAN_FILE)
      stranger = leader.emplace().pid;
    ASSERT_GT(stranger, 1);
    write_file(tree.pid_file(), std::to_string(stranger));
    if (kind == YOUNGER_THAN_FILE)
      set_back(tree.pid_file(), std::chrono::hours(1));  // as one left from before a restart

    EXPECT_EQ(ask(tree, "status"), NOTHING_RUNS);
    EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
    EXPECT_FALSE(fs::exists(tree.pid_file()));
    if (kind == FOLLOWER) {
      EXPECT_TRUE(process_exists(stranger));
      EXPECT_TRUE(child_alive(shell));  // its group was not signalled either
      kill(-shell, SIGKILL);
      waitpid(shell, nullptr, 0);
    } else {
      EXPECT_TRUE(child_alive(stranger));
    }

    write_file(tree.pid_file(), std::to_string(kind == FOLLOWER ? ended_pid() : stranger));
    if (kind == YOUNGER_THAN_FILE)
      set_back(tree.pid_file(), std::chrono::hours(1));
    pid_t started = start_server(with("idle"));  // the stranger does not block a start
    EXPECT_NE(started, stranger);
    ASSERT_EQ(ask(tree, "stop"), stopped_reply(started));
    if (kind != FOLLOWER) {
      EXPECT_TRUE(child_alive(stranger));
    }
  }
}

// Catches: the allowance for the clocks' granularity missing, or a server that
// also listens taken for an external one because the port was asked first.
TEST_F(Launcher, ARecordedServerThatListensIsStillTheServer) {
  use_binary();
  pid_t pid = start_server(with("listen"));
  ASSERT_TRUE(wait_until([] { return port_alive(); }));
  set_back(tree.pid_file(), std::chrono::seconds(1));  // a coarse clock: just before the server began
  EXPECT_EQ(ask(tree, "status"), running_reply(pid));
  EXPECT_EQ(ask(tree, "start", with("listen")), already_reply(pid));
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
  EXPECT_TRUE(wait_until([] { return !port_alive(); }));
}

// Catches: a status that waits on a port that never answers, beyond its 0.5 s
// connect limit; the extension waits with it.
TEST_F(Launcher, StatusGivesUpOnAPortThatDoesNotAnswer) {
  std::vector<int> fillers;
  int listener = listen_unanswered(HTTP_PORT, &fillers);
  ASSERT_GE(listener, 0);
  ASSERT_FALSE(port_alive());
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(tree, "status"), NOTHING_RUNS);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  for (int fd : fillers)
    close(fd);
  close(listener);
}

// Catches: overlapping starts that each launch a server, a PID file that names
// a server that lost the race, or a start that slips in between another's
// reading of the PID file and its writing.
TEST_F(Launcher, OverlappingStartsLaunchOneServer) {
  use_binary();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<Outcome> runs =
        run_at_once(tree.launcher, std::vector<std::string>(8, frame(R"({"command": "start"})")), with("idle"));
    std::vector<std::string> bodies;
    pid_t launched = 0;
    int launches = 0;
    for (const Outcome& run : runs) {
      EXPECT_EQ(run.exit_code, 0);
      bodies.push_back(reply_body(run.out).value_or("<no reply>"));
      pid_t pid = member_pid(bodies.back(), "pid");
      remember(pid);
      if (bodies.back().find("launched_via") != std::string::npos) {
        launched = pid;
        ++launches;
      }
    }
    ASSERT_EQ(launches, 1) << ::testing::PrintToString(bodies);
    for (const std::string& body : bodies) {
      if (body.find("launched_via") == std::string::npos) {
        EXPECT_EQ(body, already_reply(launched));
      }
    }
    EXPECT_EQ(read_file(tree.pid_file()), std::to_string(launched));
    EXPECT_EQ(ask(tree, "stop"), stopped_reply(launched));
    EXPECT_TRUE(wait_until([&] { return !process_exists(launched); }));
  }
}

// Catches: starts and stops that overlap leaving a server that no stop can end,
// or a PID file that names nothing.
TEST_F(Launcher, OverlappingStartsAndStopsLeaveNothingBehind) {
  use_binary();
  std::vector<std::string> inputs;
  for (int i = 0; i < 10; ++i)
    inputs.push_back(frame(i % 2 ? R"({"command": "stop"})" : R"({"command": "start"})"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const Outcome& run : run_at_once(tree.launcher, inputs, with("listen"))) {
      EXPECT_EQ(run.exit_code, 0);
      std::string body = reply_body(run.out).value_or("<no reply>");
      EXPECT_NE(body.find(R"("ok": )"), std::string::npos) << body;
      remember(member_pid(body, "pid"));
    }
    ask(tree, "stop");  // the one that ends whatever the burst left running
    ASSERT_TRUE(wait_until([] { return !port_alive(); })) << "a server runs that no stop reached";
    EXPECT_FALSE(fs::exists(tree.pid_file()));
    EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
  }
}

// Catches: a wait for the lock without end, a command that runs without it
// once the wait is over, or a status that waits for it at all.
TEST_F(Launcher, StartAndStopGiveUpOnALockHeldTooLong) {
  use_binary();
  SessionLeader server;  // forked first: a child would share the lock below
  const fs::path lock = tree.here / ".tolvane.lock";
  int held = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // The holder named where the system lists its locks: this test's process.
#if defined(__linux__) && !defined(TOLVANE_DARWIN)
  const std::string name = user_name(geteuid()), uid = "uid " + std::to_string(geteuid());
  const std::string holder = ": held by PID " + std::to_string(getpid()) + " (user " + (name == uid ? uid : name + ", " + uid) + ")";
#else
  const std::string holder = ": held by another process; macOS does not say which (lsof " + lock.string() +
                             " lists those that have it open)";
#endif
  const std::string BUSY =
      R"({"ok": false, "error": ")" + lock.string() + ": Resource temporarily unavailable" + holder + "\"}";

  // The wait is bounded by LOCK_WAIT; a back-off that doubled without a cap
  // would overshoot it by seconds.
  const auto bound = LOCK_WAIT + std::chrono::seconds(3);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(tree, "start", with("idle")), BUSY);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, bound);
  EXPECT_FALSE(fs::exists(tree.pid_file()));
  EXPECT_FALSE(fs::exists(tree.log_file()));  // nothing was started

  write_file(tree.pid_file(), std::to_string(server.pid));
  EXPECT_EQ(ask(tree, "status"), running_reply(server.pid));  // no lock taken
  begun = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(tree, "stop"), BUSY);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, bound);
  EXPECT_TRUE(child_alive(server.pid));  // nothing was signalled
  EXPECT_EQ(read_file(tree.pid_file()), std::to_string(server.pid));

  close(held);
  EXPECT_EQ(ask(tree, "stop"), not_known_reply(tree, server.pid));  // a record without its identity
  EXPECT_TRUE(child_alive(server.pid));
}

#if defined(__linux__)
// Runs `body` as the init of a PID namespace of this test's own, with a /proc
// of its own, where it reaps every orphan itself and can choose the next PID;
// what body returns, or "skip <why>" when no namespace can be had.
std::string as_namespace_init(const std::function<std::string()>& body) {
  int report[2];
  if (pipe(report) != 0)
    return "skip pipe failed";
  pid_t helper = fork();
  if (helper < 0)
    return "skip fork failed";
  if (helper == 0) {
    close(report[0]);
    if (unshare(CLONE_NEWPID) != 0) {
      dprintf(report[1], "skip unshare(CLONE_NEWPID): %s", std::strerror(errno));
      _exit(0);
    }
    pid_t init = fork();
    if (init == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", 0, nullptr) != 0) {
        dprintf(report[1], "skip a /proc of its own: %s", std::strerror(errno));
        _exit(0);
      }
      std::string said = body();
      ssize_t ignored = write(report[1], said.data(), said.size());
      (void)ignored;
      _exit(0);  // every process left in the namespace goes with its init
    }
    waitpid(init, nullptr, 0);
    _exit(0);
  }
  close(report[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  close(report[0]);
  waitpid(helper, nullptr, 0);
  return said;
}

#endif

// Catches: PID 1 taken for a server, or its group signalled: that is every
// process. Here PID 1 leads its own group and session: the init of a PID
// namespace of this test's own, with a member in its group.
TEST_F(Launcher, NeverSignalsPidOne) {
#if !defined(__linux__)
  GTEST_SKIP() << "PID namespaces need Linux";
#else
  const std::string said = as_namespace_init([&]() -> std::string {
    setsid();
    static volatile sig_atomic_t terms = 0;
    signal(SIGTERM, [](int) { terms = terms + 1; });  // an init sees only signals it handles
    pid_t member = fork();
    if (member == 0) {
      for (;;)
        pause();
    }
    write_file(tree.pid_file(), "1");
    Outcome status = run_launcher(tree.launcher, frame(R"({"command": "status"})"));
    Outcome stop = run_launcher(tree.launcher, frame(R"({"command": "stop"})"));
    std::string out = "leads=" + std::to_string(getpid() == 1 && getpgrp() == 1 && getsid(0) == 1) + "\nstatus=" +
                      reply_body(status.out).value_or("<no reply>") + "\nstop=" +
                      reply_body(stop.out).value_or("<no reply>") + "\nterms=" + std::to_string(terms) +
                      "\nmember=" + std::to_string(child_alive(member)) +
                      "\nfile=" + std::to_string(fs::exists(tree.pid_file())) + "\n";
    kill(member, SIGKILL);
    return out;
  });
  if (said.rfind("skip ", 0) == 0)
    GTEST_SKIP() << said.substr(5);
  EXPECT_EQ(said, "leads=1\nstatus=" + std::string(NOTHING_RUNS) + "\nstop=" + std::string(STOPPED_NOTHING) +
                      "\nterms=0\nmember=1\nfile=0\n");
#endif
}

// Catches: a stop that replies while its server is still going down: the
// usual restart, stop then start at once, would meet the old server on the
// port and start nothing, and a moment later nothing would run.
TEST_F(Launcher, StopWaitsForASlowServerSoARestartStartsANewOne) {
  use_binary();
  pid_t old = start_server(with("linger"));
  ASSERT_TRUE(wait_until([] { return port_alive(); }));
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(old));
  EXPECT_TRUE(process_gone(old));
  EXPECT_FALSE(port_alive());
  std::string body = ask(tree, "start", with("linger"));
  pid_t fresh = member_pid(body, "pid");
  remember(fresh);
  EXPECT_EQ(body, started_reply(fresh, (tree.here / "tolvane-server").string()));
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(fresh));
}

// Catches: a stop that gives up on a server that ignores SIGTERM, leaving it
// running with its PID file gone, or one that takes SIGKILL to the server
// alone and leaves its group.
TEST_F(Launcher, StopEndsAServerThatIgnoresSigterm) {
  use_binary();
  for (const StopWay& way : stop_ways()) {
    SCOPED_TRACE(way.name);
    pid_t pid = start_server(with("stubborn"));
    pid_t child = static_cast<pid_t>(std::stol(record_of(pid).get("child")));
    ASSERT_TRUE(wait_until([] { return port_alive(); }));
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(tree, "stop", way.options), stopped_reply(pid));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(15));  // 5 s, then 1 s more
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(process_gone(child));
    EXPECT_FALSE(port_alive());
    EXPECT_FALSE(fs::exists(tree.pid_file()));
  }
}

// Catches: a server whose leader has exited while a worker serves on taken
// for gone (a stop would clear its record and leave it on the port), or a
// worker in a group of its own left out of a stop.
TEST_F(Launcher, TheServersSessionIsTheServer) {
  use_binary();
  for (const char* mode : {"leave", "apart"}) {
    SCOPED_TRACE(mode);
    pid_t pid = start_server(with(mode));
    ASSERT_TRUE(wait_until([] { return port_alive(); }));
    if (mode == std::string("leave")) {
      ASSERT_TRUE(wait_until([&] { return process_gone(pid); }));
    }
    EXPECT_EQ(ask(tree, "status"), running_reply(pid));
    EXPECT_EQ(ask(tree, "start", with(mode)), already_reply(pid));
    EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
    EXPECT_FALSE(port_alive());
    EXPECT_EQ(ask(tree, "status"), NOTHING_RUNS);
    fs::remove(tree.log_file());
  }
}

// Catches: a server whose main thread has exited while another thread serves
// taken for ended (Linux shows its leader as a zombie; XNU keeps it off SZOMB
// until its last thread exits): status would call it external, the record
// would be cleared, and stop would refuse to end the launcher's own server.
TEST_F(Launcher, AServerWhoseMainThreadHasExitedIsStillTheServer) {
  use_binary();
  pid_t pid = start_server(with("threaded"));
  ASSERT_TRUE(wait_until([] { return port_alive(); }));
  EXPECT_EQ(ask(tree, "status"), running_reply(pid));
  EXPECT_EQ(ask(tree, "start", with("threaded")), already_reply(pid));
  EXPECT_TRUE(fs::exists(tree.pid_file()));
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
  EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
  EXPECT_FALSE(port_alive());
  EXPECT_EQ(ask(tree, "status"), NOTHING_RUNS);
}

// Catches: a worker of the server counted as ended once it begins to exit,
// before its descriptors close: stop would reply "stopped" while it still
// holds the port, and a start right after would call it external. The
// worker's memory, which an exit lets go of first, holds that window open for
// milliseconds: in a group of its own, its leader watched and ending at once,
// or in the leader's group once the leader has gone.
TEST_F(Launcher, StopRepliesOnlyOnceTheServerHasLetGoOfThePort) {
  use_binary();
  for (const char* mode : {"apart", "leave"}) {
    RunOptions heavy = with(mode);
    heavy.env.push_back("FIXTURE_HEAVY_MIB=1024");
    {
      SCOPED_TRACE(mode);
      pid_t pid = start_server(heavy);
      ASSERT_TRUE(wait_until([] { return port_alive(); }));
      if (mode == std::string("leave")) {
        ASSERT_TRUE(wait_until([&] { return process_gone(pid); }));
      }
      EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
      EXPECT_FALSE(port_alive());
      fs::remove(tree.log_file());
    }
  }
}

// Catches: a record that another user owns or others may write taken for the
// launcher's own: whoever wrote it could have a stop signal any process.
TEST_F(Launcher, ARecordOthersMayWriteIsNotOurs) {
  SessionLeader stranger;
  for (fs::perms mode : {fs::perms(0666), fs::perms(0620)}) {
    write_file(tree.pid_file(), std::to_string(stranger.pid), mode);
    EXPECT_EQ(ask(tree, "status"), NOTHING_RUNS);
    EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
    EXPECT_TRUE(child_alive(stranger.pid));
  }
  write_file(tree.pid_file(), std::to_string(stranger.pid));
  EXPECT_EQ(ask(tree, "status"), running_reply(stranger.pid));  // the same file, the user's alone
}

// Catches: a linked log moved aside as if it were the log: the link's target
// would stop getting the server's output, and a plain log would start beside it.
TEST_F(Launcher, ALinkedLogIsNeverMoved) {
  use_binary();
  const fs::path target = tree.root / "kept-elsewhere.log";
  write_file(target, std::string(LOG_LIMIT, 'x') + "\n");
  fs::create_symlink(target, tree.log_file());
  pid_t pid = start_server(with("idle"));
  EXPECT_FALSE(wait_for_record(target, pid).fields.empty());  // the server writes through the link
  EXPECT_TRUE(fs::is_symlink(tree.log_file()));
  EXPECT_FALSE(fs::exists(tree.here / ".tolvane.log.1"));
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
}

// Catches: on a file system without locks, a held file broken while its
// holder cannot be looked at (its stat made unreadable, in a /proc of this
// test's own), or kept for ever once its holder's PID went to another process.
TEST_F(Launcher, AHeldLockIsBrokenOnlyOnProof) {
#if !defined(__linux__)
  GTEST_SKIP() << "a /proc of the test's own needs Linux";
#else
  const std::string strace = find_on_path("strace");
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed";
  const fs::path binary = use_binary();
  const std::string said = as_namespace_init([&]() -> std::string {
    pid_t other = fork();
    if (other == 0) {
      for (;;)
        pause();
    }
    const fs::path held = tree.here / ".tolvane.lock.held";
    write_file(held, std::to_string(other) + " boot:1");  // a live PID, of another identity
    const fs::path fake = tree.root / "not-a-stat";
    write_file(fake, "not a stat\n");
    const std::string stat = "/proc/" + std::to_string(other) + "/stat";
    if (mount(fake.c_str(), stat.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      kill(other, SIGKILL);
      return "skip a file bound over " + stat + ": " + std::strerror(errno);
    }
    RunOptions no_locks = with("idle");
    no_locks.wrapper = under_strace(strace, "flock", "error=ENOLCK");
    no_locks.env.push_back(NO_LEAK_CHECK);
    Outcome blocked = run_launcher(tree.launcher, frame(R"({"command": "start"})"), no_locks);
    std::string out = "blocked=" + reply_body(blocked.out).value_or("<no reply>") +
                      "\nheld=" + std::to_string(fs::exists(held)) + "\n";
    umount(stat.c_str());
    Outcome freed = run_launcher(tree.launcher, frame(R"({"command": "start"})"), no_locks);
    const std::string body = reply_body(freed.out).value_or("<no reply>");
    const pid_t pid = member_pid(body, "pid");
    out += "freed=" + std::to_string(body == started_reply(pid, binary.string())) + "\n";
    Outcome stop = run_launcher(tree.launcher, frame(R"({"command": "stop"})"), no_locks);
    out += "stop=" + std::to_string(reply_body(stop.out) == stopped_reply(pid)) + "\n";
    kill(other, SIGKILL);
    return out;
  });
  if (said.rfind("skip ", 0) == 0)
    GTEST_SKIP() << said.substr(5);
  EXPECT_EQ(said, "blocked=" + std::string(R"({"ok": false, "error": ")") + (tree.here / ".tolvane.lock").string() +
                      ": " + std::strerror(EAGAIN) + "\"}\nheld=1\nfreed=1\nstop=1\n");
#endif
}

// Catches: a server that died at once reported running while it is a zombie,
// which it stays until a late init reaps it, or for ever under one that never does.
TEST_F(Launcher, AServerThatDiedAtOnceIsNotRunning) {
#if defined(__linux__)
  // The orphaned server becomes this test's child, a zombie until reaped here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
#endif
  use_binary();
  pid_t pid = start_server(with("exit"));
  record_of(pid);
  ASSERT_TRUE(wait_until([&] { return process_gone(pid); }));
#if defined(__linux__)
  EXPECT_TRUE(process_exists(pid));  // a zombie still
#endif
  EXPECT_EQ(ask(tree, "status"), NOTHING_RUNS);
  EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
#if defined(__linux__)
  waitpid(pid, nullptr, 0);
#endif
}

// Catches: a recorded server taken for a stranger once the wall clock is
// stepped after its start (the comparison redone against the moved clock), and
// the rule for a PID file written by hand loosened to let that through.
TEST_F(Launcher, ARecordedServerSurvivesAClockStep) {
  use_binary();
  pid_t pid = start_server(with("idle"));
  set_back(tree.pid_file(), std::chrono::seconds(30));  // as a clock stepped forward 30 s would show it
  EXPECT_EQ(ask(tree, "status"), running_reply(pid));
  EXPECT_EQ(ask(tree, "start", with("idle")), already_reply(pid));
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));

  SessionLeader younger;
  write_file(tree.pid_file(), std::to_string(younger.pid));
  set_back(tree.pid_file(), std::chrono::hours(1));
  EXPECT_EQ(ask(tree, "status"), NOTHING_RUNS);
  EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
  EXPECT_TRUE(child_alive(younger.pid));
}

// Catches: a log that grows without end and fills the disk.
TEST_F(Launcher, StartMovesABigLogAside) {
  use_binary();
  const std::string big(LOG_LIMIT + 1, 'x');
  write_file(tree.log_file(), big);
  write_file(tree.here / ".tolvane.log.1", "older\n");
  pid_t pid = start_server(with("idle"));
  record_of(pid);
  EXPECT_EQ(fs::file_size(tree.here / ".tolvane.log.1"), big.size());
  EXPECT_EQ(find_record(read_file(tree.log_file()), pid).get("pid"), std::to_string(pid));
  EXPECT_LT(fs::file_size(tree.log_file()), 4096u);
  ASSERT_EQ(ask(tree, "stop"), stopped_reply(pid));
  pid = start_server(with("idle"));  // a small log stays
  record_of(pid);
  EXPECT_EQ(recorded_servers(read_file(tree.log_file())).size(), 2u);
}

// Catches: a run held up for ever by a FIFO where a file of its own belongs,
// or one that reads an endless file to its end, holding the lock meanwhile.
TEST_F(Launcher, OddFilesNeverHoldARunUp) {
  use_binary();
  const fs::path lock = tree.here / ".tolvane.lock";
  const std::string NOT_REGULAR = R"({"ok": false, "error": ")" + lock.string() + R"(: Not a regular file"})";
  const std::string ODD_LOG = R"({"ok": false, "error": ")" + tree.log_file().string() + R"(: Not a regular file"})";
  enum Kind { FIFO, FIFO_WITH_READER, LINK_TO_ZERO, LINK_TO_NULL };
  const struct {
    const char* name;
    fs::path path;
    Kind kind;
    std::string start;  // the start's reply; "" for a launched server
  } CASES[] = {
      {"FIFO at the PID file", tree.pid_file(), FIFO, ""},
      {"endless PID file", tree.pid_file(), LINK_TO_ZERO, ""},
      {"FIFO at the lock", lock, FIFO, NOT_REGULAR},
      {"endless lock", lock, LINK_TO_ZERO, NOT_REGULAR},
      {"FIFO at the log", tree.log_file(), FIFO, ODD_LOG},
      {"FIFO at the log, read by someone", tree.log_file(), FIFO_WITH_READER, ODD_LOG},
      {"the null device at the log", tree.log_file(), LINK_TO_NULL, ODD_LOG},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(c.path, ignored);
    if (c.kind == FIFO || c.kind == FIFO_WITH_READER)
      ASSERT_EQ(mkfifo(c.path.c_str(), 0644), 0);
    else
      fs::create_symlink(c.kind == LINK_TO_NULL ? "/dev/null" : "/dev/zero", c.path);
    int reader = c.kind == FIFO_WITH_READER ? open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    const auto begun = std::chrono::steady_clock::now();
    RunOptions options = with("idle");
    Outcome status = run_launcher(tree.launcher, frame(R"({"command": "status"})"), options);
    EXPECT_EQ(reply_body(status.out), std::string(NOTHING_RUNS));
    Outcome run = run_launcher(tree.launcher, frame(R"({"command": "start"})"), options);
    std::string body = reply_body(run.out).value_or("<no reply>");
    EXPECT_LT(max_rss_kib(run.usage), max_rss_kib(status.usage) + 4 * 1024);  // nothing read without bound
    pid_t pid = member_pid(body, "pid");
    remember(pid);
    if (c.start.empty())
      EXPECT_EQ(body, started_reply(pid, (tree.here / "tolvane-server").string()));
    else
      EXPECT_EQ(body, c.start);
    std::string stop = ask(tree, "stop");
    EXPECT_EQ(stop, pid ? stopped_reply(pid) : c.start == NOT_REGULAR ? NOT_REGULAR : std::string(STOPPED_NOTHING));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    if (reader >= 0)
      close(reader);
    fs::remove(c.path, ignored);
    EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
  }
}

// Catches: a server that ran and ended before the launcher looked at it taken
// for a child that died before its exec (a start reported failed, its record
// dropped), and, with SIGCHLD left ignored by the launcher's parent, a child
// reaped by the kernel before it was looked at. The launcher's return from
// the call that starts its child is held up by strace until the server has
// ended.
TEST_F(Launcher, AServerThatEndsAtOnceIsAStartAllTheSame) {
  const std::string strace = find_on_path("strace");
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed";
  const fs::path server = use_binary();
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGCHLD ignored" : "SIGCHLD at its default");
    fs::remove(tree.log_file());
    RunOptions late = with("exit");
    late.wrapper = {strace, "-qq", "-o", "/dev/null", "-e", "trace=clone,clone3", "-e",
                    "inject=clone,clone3:delay_exit=300000"};
    late.env.push_back(NO_LEAK_CHECK);
    if (ignored)
      late.ignore_signals = {SIGCHLD};
    const std::string body = ask(tree, "start", late);
    const pid_t pid = member_pid(body, "pid");
    EXPECT_EQ(body, started_reply(pid, server.string()));
    EXPECT_FALSE(find_record(read_file(tree.log_file()), pid).fields.empty()) << "the server did not run";
    EXPECT_EQ(ask(tree, "status"), NOTHING_RUNS);
    EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
  }
}

// Catches: a status that overlaps a start taking the launcher's own server
// for another program's: it listens before the start has renamed its record
// into place, held up here by strace, and its child's temporary record names it.
TEST_F(Launcher, AStatusDuringAStartFindsTheServerBeforeItsRecord) {
  const std::string strace = find_on_path("strace");
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed";
  use_binary();
  RunOptions held = with("listen");
  held.wrapper = {strace, "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                  "inject=rename,renameat,renameat2:delay_enter=1000000"};
  held.env.push_back(NO_LEAK_CHECK);
  Started started = start_launcher(tree.launcher, held);
  Outcome start;
  std::thread starting([&] { start = finish_launcher(started, frame(R"({"command": "start"})"), held); });
  const bool listening = wait_until([] { return port_alive(); });
  const std::string during = ask(tree, "status");
  starting.join();
  ASSERT_TRUE(listening);
  const std::string body = reply_body(start.out).value_or("<no reply>");
  const pid_t pid = member_pid(body, "pid");
  remember(pid);
  EXPECT_EQ(during, running_reply(pid)) << body;
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
}

// The first folder above `root` that other users may not pass through; empty
// when none is, as a launcher run as another user from below it needs.
fs::path closed_to_others(const fs::path& root) {
  for (fs::path above = root.parent_path(); above != above.parent_path(); above = above.parent_path())
    if ((fs::status(above).permissions() & fs::perms::others_exec) == fs::perms::none)
      return above;
  return {};
}

#if defined(__linux__)
// What root is told of `path`, a file or folder of user `uid`, who has no
// name: to run as them, never to take their files or remove them.
std::string run_as_them(const fs::path& path, uid_t uid) {
  return path.string() + " belongs to another user (uid " + std::to_string(uid) +
         "): run the launcher as that user, not as root (sudo -u '#" + std::to_string(uid) + "' ...)";
}

// The number of the first line of the file `trace` that holds `text`; 0 when none does.
int line_of(const fs::path& trace, const std::string& text) {
  std::istringstream lines(read_file(trace));
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.find(text) != std::string::npos)
      return number;
  }
  return 0;
}

// How many times a run of `command` under `options` opens `path` before its
// first call that `marker` begins (a kill of the server, say); each kind of
// build asks the process table its own way, so the count is read off a run.
int opens_before(const Tree& tree, const std::string& strace, std::string_view command, RunOptions options,
                 const std::string& path, const std::string& marker) {
  const fs::path trace = tree.root / "trace";
  options.wrapper = {strace, "-qq", "-o", trace.string(), "-e", "trace=open,openat,kill"};
  options.env.push_back(NO_LEAK_CHECK);
  ask(tree, command, options);
  std::istringstream lines(read_file(trace));
  int opens = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(marker, 0) == 0)
      break;
    if (line.find("\"" + path + "\"") != std::string::npos)
      ++opens;
  }
  fs::remove(trace);
  return opens;
}

// The start of strace's line for the signal `sig` ("SIGTERM") to the group
// that `pid` leads: the Darwin layer's kill signals each member in turn, the
// leader first among them.
std::string group_signal_line(pid_t pid, const std::string& sig) {
#if defined(TOLVANE_DARWIN)
  return "kill(" + std::to_string(pid) + ", " + sig;
#else
  return "kill(-" + std::to_string(pid) + ", " + sig;
#endif
}

// The options of a run whose opens of `path` fail with EIO from the `from`th on.
RunOptions failing_opens(RunOptions options, const std::string& strace, const std::string& path, int from) {
  options.wrapper = {strace, "-qq", "-o", "/dev/null", "-P", path, "-e", "trace=open,openat",
                     "-e", "inject=open,openat:error=EIO:when=" + std::to_string(from) + "+"};
  options.env.push_back(NO_LEAK_CHECK);
  return options;
}

// Catches: "cannot tell" read as "no" or as "ended": a stop whose wait cannot
// look at the server any more replying "stopped" and dropping the record; a
// signal sent after a proof that failed; a start that cannot judge the record
// starting a second server; a walk of the process table that failed taken
// for a session with no members left. Each look is made to fail at its call.
TEST_F(Launcher, AProbeThatCannotTellDecidesNothing) {
  const std::string strace = find_on_path("strace");
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed";
  use_binary();
  const std::string EIO_TEXT = std::strerror(EIO);
  auto stat_of = [](pid_t pid) { return "/proc/" + std::to_string(pid) + "/stat"; };

  {
    SCOPED_TRACE("the stop's wait cannot tell");
    pid_t first = start_server(with("idle"));
    const int before_kill =
        opens_before(tree, strace, "stop", with("idle"), stat_of(first), group_signal_line(first, "SIGTERM"));
    ASSERT_TRUE(wait_until([&] { return process_gone(first); }));
    pid_t pid = start_server(with("idle"));
    const std::string reply = ask(tree, "stop", failing_opens(with("idle"), strace, stat_of(pid), before_kill + 1));
    EXPECT_NE(reply.find(R"("ok": false)"), std::string::npos) << reply;
    EXPECT_NE(reply.find(EIO_TEXT), std::string::npos) << reply;
    EXPECT_EQ(read_file(tree.pid_file()), std::to_string(pid));  // kept: it may name a live server
    ASSERT_TRUE(wait_until([&] { return process_gone(pid); }));  // the SIGTERM ends it, in its time
    EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
  }
  {
    // The wait on the leader's exit lasts TERM_WAIT, then one look finds it
    // running, and the proof before SIGKILL is the next open of its stat.
    SCOPED_TRACE("the proof before SIGKILL cannot tell");
    fs::remove(tree.log_file());
    pid_t first = start_server(with("stubborn"));
    const int before_kill =
        opens_before(tree, strace, "stop", with("stubborn"), stat_of(first), group_signal_line(first, "SIGKILL"));
    ASSERT_TRUE(wait_until([&] { return process_gone(first); }));
    pid_t pid = start_server(with("stubborn"));
    const std::string reply = ask(tree, "stop", failing_opens(with("stubborn"), strace, stat_of(pid), before_kill));
    EXPECT_NE(reply.find(EIO_TEXT), std::string::npos) << reply;
    EXPECT_TRUE(child_alive(pid) || !process_gone(pid)) << "SIGKILL sent after a proof that could not tell";
    EXPECT_EQ(read_file(tree.pid_file()), std::to_string(pid));
    EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
  }
  {
    SCOPED_TRACE("the proof before the signal cannot tell");
    fs::remove(tree.log_file());
    pid_t pid = start_server(with("idle"));
    // The stop's one proof before its signal is its first look at the server.
    const std::string reply = ask(tree, "stop", failing_opens(with("idle"), strace, stat_of(pid), 1));
    EXPECT_NE(reply.find(EIO_TEXT), std::string::npos) << reply;
    EXPECT_TRUE(child_alive(pid) || !process_gone(pid)) << "signalled without a proof";
    EXPECT_EQ(ask(tree, "status"), running_reply(pid));
    SCOPED_TRACE("the start cannot judge the record");
    const std::string started = ask(tree, "start", failing_opens(with("idle"), strace, stat_of(pid), 1));
    EXPECT_NE(started.find(EIO_TEXT), std::string::npos) << started;
    // The first server writes its line in its time; then none beside it.
    wait_until([&] { return !recorded_servers(read_file(tree.log_file())).empty(); });
    EXPECT_EQ(recorded_servers(read_file(tree.log_file())).size(), 1u) << "a second server";
    EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
  }
  {
    SCOPED_TRACE("the walk of the process table fails");
    fs::remove(tree.log_file());
    pid_t pid = start_server(with("leave"));
    record_of(pid);
    ASSERT_TRUE(wait_until([&] { return read_file(tree.log_file()).find("worker=") != std::string::npos; }));
    const pid_t worker = static_cast<pid_t>(std::stol(read_file(tree.log_file()).substr(
        read_file(tree.log_file()).find("worker=") + 7)));
    ASSERT_TRUE(wait_until([&] { return process_gone(pid); }));
    const std::string reply = ask(tree, "stop", failing_opens(with("leave"), strace, "/proc", 1));
    EXPECT_NE(reply.find(R"("ok": false)"), std::string::npos) << reply;
    EXPECT_FALSE(process_gone(worker)) << "the session's worker was signalled without a whole walk";
    // Nor does status take the worker's port for another program's.
    const std::string told = ask(tree, "status", failing_opens(with("leave"), strace, "/proc", 1));
    EXPECT_EQ(told.rfind(R"({"ok": false, "error": ")", 0), 0u) << told;
    EXPECT_NE(told.find(EIO_TEXT), std::string::npos) << told;
    EXPECT_EQ(read_file(tree.pid_file()), std::to_string(pid));
    EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
  }
}

// The PID that the fixture's log names after `key=`; 0 when it names none yet.
pid_t logged_pid(const Tree& tree, const std::string& key) {
  const std::string log = read_file(tree.log_file());
  const size_t at = log.find(" " + key + "=");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(log.c_str() + at + key.size() + 2));
}

// Catches: a worker on its way out taken for a refusal of its group's signal
// (XNU's kill(-pgid) answers EPERM when every member is past
// proc_prepareexit: "kill -L: Operation not permitted"), or, where nothing
// places it in its session (its group its own, the leader gone), waited for
// a few milliseconds and then "cannot tell". Its exit tears down 16 GiB of
// address space, which takes a second or so, and the stop's own bound covers
// it. The leader died uncleanly, or exited as planned ("leave").
TEST_F(Launcher, AStopWaitsOutAWorkerOnItsWayOut) {
  use_binary();
  for (const char* mode : {"leave", "apart"}) {
    SCOPED_TRACE(mode);
    fs::remove(tree.log_file());
    RunOptions slow = with(mode);
    slow.env.push_back("FIXTURE_SLOW_EXIT=1");
    pid_t pid = start_server(slow);
    ASSERT_TRUE(wait_until([] { return port_alive(); }, std::chrono::seconds(60)));
    const pid_t worker = logged_pid(tree, "worker");
    const pid_t child = logged_pid(tree, "child");
    ASSERT_GT(worker, 1);
    ASSERT_GT(child, 1);
    // Nothing of the server runs but the worker: the leader's child gone, and
    // the leader reaped, so that no zombie of it answers for its group.
    kill(child, SIGKILL);
    if (mode == std::string("apart"))
      kill(pid, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return process_gone(child) && !process_exists(pid); }, std::chrono::seconds(30)));
    kill(worker, SIGKILL);  // its exit begins, and lasts
    const std::string reply = ask(tree, "stop");
    EXPECT_TRUE(reply == stopped_reply(pid) || reply == STOPPED_NOTHING) << reply;
    EXPECT_TRUE(process_gone(worker));
    EXPECT_FALSE(port_alive());
    EXPECT_FALSE(fs::exists(tree.pid_file()));
  }
}

// Catches: the session's other groups signalled by their leaders alone (a
// worker's own child kept, killed or not), or not told at all once the leader
// has gone during the wait (the worker killed 5 s later, never given SIGTERM).
TEST_F(Launcher, EveryOtherGroupOfTheSessionGetsSigtermWhole) {
  use_binary();
  RunOptions apart = with("apart");
  apart.env.push_back("FIXTURE_TRAP=1");
  apart.env.push_back("FIXTURE_WORKER_CHILD=1");
  pid_t pid = start_server(apart);
  ASSERT_TRUE(wait_until([&] { return logged_pid(tree, "worker_child") > 1; }));
  const pid_t worker_child = logged_pid(tree, "worker_child");
  ASSERT_TRUE(wait_until([] { return port_alive(); }));
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
  EXPECT_NE(read_file(tree.log_file()).find("fixture-worker got SIGTERM"), std::string::npos)
      << "the worker's group got no SIGTERM once the leader had gone";
  EXPECT_TRUE(wait_until([&] { return process_gone(worker_child); }));
}

// Catches: the cleanup removing files another user owns: a stop in a shared
// folder would delete another user's record and leftovers; and another
// user's record judged by its mode, where the launcher is not root: one it
// may read is not ours, but one it may not open was "cannot tell", so files
// only root could have put there held every start, stop and status up.
TEST_F(Launcher, TheCleanupLeavesAnotherUsersFiles) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root, to give files to another user";
  if (const fs::path closed = closed_to_others(tree.root); !closed.empty())
    GTEST_SKIP() << closed << " is closed to other users, so the launcher cannot run as one from below it";
  constexpr uid_t OTHER = 65534, LAUNCHER_USER = 65531;
  use_binary();
  fs::permissions(tree.root, fs::perms(0755));  // mkdtemp's 0700: for the user to reach the launcher
  SessionLeader stranger;
  const fs::path files[] = {tree.pid_file(), tree.here / ".tolvane.id", tree.here / ".tolvane.pid.7777777",
                            tree.here / ".tolvane.id.7777777"};
  const struct {
    const char* name;
    uid_t launcher;  // 0: root
    fs::perms mode;
  } CASES[] = {
      {"as root", 0, fs::perms(0644)},
      {"as a user, files it may read", LAUNCHER_USER, fs::perms(0644)},
      {"as a user, files it may not open", LAUNCHER_USER, fs::perms(0600)},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    fs::remove(tree.here / ".tolvane.lock");  // the lock file an earlier row's launcher made
    for (const fs::path& p : {tree.repo, tree.here})
      ASSERT_EQ(chown(p.c_str(), c.launcher, c.launcher), 0);
    for (const fs::path& file : files) {
      write_file(file, file.filename().string().find(".id") != std::string::npos
                           ? std::to_string(stranger.pid) + " boot:1"
                           : std::to_string(stranger.pid));
      ASSERT_EQ(chown(file.c_str(), OTHER, OTHER), 0);
      fs::permissions(file, c.mode);
    }
    RunOptions run;
    run.uid = run.gid = c.launcher;
    EXPECT_EQ(ask(tree, "status", run), NOTHING_RUNS);
    EXPECT_EQ(ask(tree, "stop", run), STOPPED_NOTHING);
    for (const fs::path& file : files)
      EXPECT_TRUE(fs::exists(file)) << file << " was removed";
    EXPECT_TRUE(child_alive(stranger.pid));
  }
  for (const fs::path& p : {tree.repo, tree.here})
    ASSERT_EQ(chown(p.c_str(), 0, 0), 0);
}

// Catches: a child that cannot be looked at after its exec taken as started:
// the start cannot tell its exec from a death before it, so it reports the
// failure and ends the child. The launcher's first look at the child's stat is
// made to fail, at its place among the run's opens.
TEST_F(Launcher, AChildThatCannotBeLookedAtIsNoStart) {
  const std::string strace = find_on_path("strace");
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed";
#if !defined(TOLVANE_STATIC_LAUNCHER)
  GTEST_SKIP() << "the launcher is linked dynamically here (a sanitizer build), whose runtime opens a varying "
                  "number of files as it starts: the look's place among the opens cannot be aimed";
#endif
  use_binary();
  const fs::path trace = tree.root / "trace";
  RunOptions traced = with("listen");
  traced.wrapper = {strace, "-qq", "-o", trace.string(), "-e", "trace=open,openat"};
  traced.env.push_back(NO_LEAK_CHECK);
  const pid_t first = start_server(traced);
  const int ordinal = line_of(trace, "\"/proc/" + std::to_string(first) + "/stat\"");
  ASSERT_GT(ordinal, 0) << "the start never looked at its child";
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(first));
  fs::remove(tree.log_file());

  RunOptions blind = with("listen");
  blind.wrapper = {strace, "-qq", "-o", "/dev/null", "-e", "trace=open,openat",
                   "-e", "inject=open,openat:error=EIO:when=" + std::to_string(ordinal)};
  blind.env.push_back(NO_LEAK_CHECK);
  const std::string reply = ask(tree, "start", blind);
  EXPECT_NE(reply.find(R"("ok": false)"), std::string::npos) << reply;
  EXPECT_NE(reply.find(std::strerror(EIO)), std::string::npos) << reply;
  for (pid_t pid : recorded_servers(read_file(tree.log_file()))) {
    remember(pid);
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); })) << "a child it could not look at runs on";
  }
  EXPECT_FALSE(fs::exists(tree.pid_file()));
  EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
}

// Catches: a member of the session whose stat cannot be read skipped, so that
// the walk reads as whole: a stop would find no member left, drop the record
// and leave the worker serving, and a status would take the worker's port for
// another program's. Linux's walk reads each member's stat through
// /proc (the Apple walk reads the table through sysctl, whose failure
// AProbeThatCannotTellDecidesNothing makes).
TEST_F(Launcher, AMemberThatCannotBeReadKeepsTheRecord) {
#if defined(TOLVANE_DARWIN)
  GTEST_SKIP() << "the Apple process table reads no member's stat of its own";
#else
  const std::string strace = find_on_path("strace");
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed";
  use_binary();
  pid_t pid = start_server(with("leave"));
  ASSERT_TRUE(wait_until([&] { return logged_pid(tree, "worker") > 1; }));
  const pid_t worker = logged_pid(tree, "worker");
  ASSERT_TRUE(wait_until([&] { return process_gone(pid); }));
  // Whatever the reason the member's stat cannot be read, not only the one a
  // member that has just gone gives.
  const struct {
    const char* name;
    int code;
  } ERRORS[] = {{"EIO", EIO}, {"EACCES", EACCES}, {"ENOMEM", ENOMEM}};
  // The walk opens a zombie's stat too: the place of the worker's holds
  // once init has reaped the leader, which it does late here.
  ASSERT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, std::chrono::seconds(60)));
  const fs::path trace = tree.root / "trace";
  // Where the walk opens the worker's stat among the opens under /proc, as
  // a status makes them, looked up right before each run: other processes
  // come and go under /proc (other tests), which can move that place.
  auto blinded = [&](const char* error) {
    RunOptions traced;
    traced.wrapper = {strace, "-qq", "-o", trace.string(), "-P", "/proc", "-e", "trace=open,openat"};
    traced.env.push_back(NO_LEAK_CHECK);
    EXPECT_EQ(ask(tree, "status", traced), running_reply(pid));
    const int ordinal = line_of(trace, "\"" + std::to_string(worker) + "/stat\"");
    EXPECT_GT(ordinal, 0) << read_file(trace);
    RunOptions blind = with("leave");
    blind.wrapper = {strace, "-qq", "-o", "/dev/null", "-P", "/proc", "-e", "trace=open,openat",
                     "-e", "inject=open,openat:error=" + std::string(error) + ":when=" + std::to_string(ordinal)};
    blind.env.push_back(NO_LEAK_CHECK);
    return blind;
  };
  for (const auto& e : ERRORS) {
    SCOPED_TRACE(e.name);
    // Status cannot tell either: not the worker's port taken for another
    // program's ("external"), nor any success that names no server.
    EXPECT_EQ(ask(tree, "status", blinded(e.name)),
              R"({"ok": false, "error": "/proc/)" + std::to_string(worker) + "/stat: " + std::strerror(e.code) + R"("})");
    const std::string reply = ask(tree, "stop", blinded(e.name));
    EXPECT_NE(reply.find(std::strerror(e.code)), std::string::npos) << reply;
    EXPECT_EQ(read_file(tree.pid_file()), std::to_string(pid));
    EXPECT_FALSE(process_gone(worker));
  }
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
#endif
}

// Catches: a launcher that, with no descriptor left, takes a PID file it
// cannot read for none: a stop would clear it and lose its server, a start
// would start a second one.
TEST_F(Launcher, NoDescriptorsLeftLosesNothing) {
  const std::string prlimit = find_on_path("prlimit");
  if (prlimit.empty())
    GTEST_SKIP() << "prlimit (util-linux) is not installed";
#if !defined(TOLVANE_STATIC_LAUNCHER)
  GTEST_SKIP() << "the launcher is linked dynamically here (a sanitizer build): with no descriptor left it "
                  "cannot load its libraries at all";
#endif
  use_binary();
  pid_t pid = start_server(with("idle"));
  RunOptions starved = with("idle");
  starved.wrapper = {prlimit, "--nofile=3:3"};
  // No descriptor for the lock: the run stops there, never unlocked.
  const std::string EMFILE_REPLY = R"({"ok": false, "error": ")" + (tree.here / ".tolvane.lock").string() + ": " +
                                   std::strerror(EMFILE) + R"("})";
  // Its record cannot be read: it cannot tell, and says so rather than "nothing runs".
  EXPECT_EQ(ask(tree, "status", starved),
            R"({"ok": false, "error": ")" + tree.pid_file().string() + ": " + std::strerror(EMFILE) + R"("})");
  EXPECT_EQ(ask(tree, "stop", starved), EMFILE_REPLY);
  EXPECT_EQ(ask(tree, "start", starved), EMFILE_REPLY);
  EXPECT_EQ(read_file(tree.pid_file()), std::to_string(pid));
  EXPECT_EQ(recorded_servers(read_file(tree.log_file())).size(), 1u);  // no second server
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
}

// Catches: a start that, when the disk fills at any step of recording its
// server, reports the failure but leaves the server running, unrecorded.
TEST_F(Launcher, AStartThatCannotRecordLeavesNothingRunning) {
  const std::string strace = find_on_path("strace");
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed";
  use_binary();
  const std::string id_file = (tree.here / ".tolvane.id").string();
  const std::string pid_file = tree.pid_file().string();
  const struct {
    const char* step;
    std::string calls;
    std::string pending;  // the temporary file the fault is injected at
    std::string named;    // the file the error names
  } CASES[] = {
      {"create the identity", "open,openat", id_file, id_file},
      {"write the identity", "write", id_file, id_file},
      {"close the identity", "close", id_file, id_file},
      {"create the temporary PID file", "open,openat", pid_file, pid_file},
      {"write it", "write", pid_file, pid_file},
      {"close it", "close", pid_file, pid_file},
      {"rename the identity", "rename,renameat,renameat2", id_file, id_file},
      {"rename the PID file", "rename,renameat,renameat2", pid_file, pid_file},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.step);
    Started run = start_launcher(tree.launcher, with("listen"));
    const std::string path = c.pending + "." + std::to_string(run.pid);
    pid_t tracer = fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const std::string pid = std::to_string(run.pid);
      // A rename fails after the server runs: held up first, so that the
      // server has made its child, which the abandon must end with it.
      const bool after_exec = c.calls.rfind("rename", 0) == 0;
      const std::string inject = "inject=" + c.calls + ":error=ENOSPC" + (after_exec ? ":delay_enter=300000" : "");
      const std::string trace = "trace=" + c.calls;
      execl(strace.c_str(), "strace", "-f", "-qq", "-o", "/dev/null", "-p", pid.c_str(), "-P", path.c_str(), "-e",
             trace.c_str(), "-e", inject.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The launcher waits for its frame meanwhile.
    ASSERT_TRUE(wait_until([&] {
      std::string status = read_file("/proc/" + std::to_string(run.pid) + "/status");
      size_t at = status.find("TracerPid:");
      return at != std::string::npos && std::atoi(status.c_str() + at + 10) != 0;
    }));
    Outcome outcome = finish_launcher(run, frame(R"({"command": "start"})"));
    EXPECT_EQ(reply_body(outcome.out).value_or("<no reply>"),
              R"({"ok": false, "error": ")" + c.named + R"(: No space left on device"})");
    kill(tracer, SIGTERM);
    waitpid(tracer, nullptr, 0);
    for (pid_t pid : recorded_servers(read_file(tree.log_file()))) {
      remember(pid);
      EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, std::chrono::seconds(3))) << pid;
      const std::string child = find_record(read_file(tree.log_file()), pid).get("child");
      if (child.find_first_not_of("0123456789") == std::string::npos && std::stol(child) > 1) {
        EXPECT_TRUE(wait_until([&] { return process_gone(static_cast<pid_t>(std::stol(child))); },
                               std::chrono::seconds(3)))
            << "the server's child outlived the abandoned start";
      }
    }
    EXPECT_FALSE(port_alive());
    EXPECT_TRUE(temporary_pid_files(tree.here).empty());
    EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
    fs::remove(tree.log_file());
  }
}

// Catches: /proc/PID/stat's fields counted from the first ')' of the command
// name instead of the last: a server named so would look like another
// process, or like none, and a stop could not end it.
TEST_F(Launcher, AServerWhoseNameHoldsParenthesesIsStillTheServer) {
  use_binary();
  RunOptions options = with("idle");
  options.env.push_back("FIXTURE_NAME=a) b c) d 9 9");
  pid_t pid = start_server(options);
  record_of(pid);  // written after the name changed
  ASSERT_NE(read_file("/proc/" + std::to_string(pid) + "/stat").find("(a) b c) d 9 9)"), std::string::npos);
  EXPECT_EQ(ask(tree, "status"), running_reply(pid));
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
}

// A program planted by another user, which leaves `mark` behind when it runs.
void plant(const fs::path& path, const fs::path& mark, fs::perms mode = fs::perms(0755)) {
  write_file(path, "#!/bin/sh\ntouch " + mark.string() + "\nexec sleep 30\n", mode);
}

// Catches: a start that runs what another user could have written, as the
// folder's owner and as root: a launcher folder or project root that others
// may write (sticky or not), a server, script or interpreter that another
// user owns or may write, and another user's .venv. Nothing planted runs, and
// the refusal names the path and the command that mends it.
TEST_F(Launcher, NothingAnotherUserCouldHaveWrittenRuns) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root, to plant files as another user";
  constexpr uid_t OWNER = 65534, OTHER = 65533;
  if (const fs::path closed = closed_to_others(tree.root); !closed.empty())
    GTEST_SKIP() << closed << " is closed to other users, so the launcher cannot run as one from below it";
  const fs::path mark = tree.root / "planted-ran";
  const fs::path venv = tree.repo / ".venv";
  const fs::path server = tree.here / "tolvane-server";
  const fs::path script = tree.here / "server.py";
  // Of a group that is no one's private group, so that a group write bit counts.
  auto mine = [](const fs::path& path, uid_t user) { return lchown(path.c_str(), user, OTHER) == 0; };
  auto make_venv = [&] {
    fs::create_directories(venv / "bin");
    for (const fs::path& folder : {venv, venv / "bin"})
      fs::permissions(folder, fs::perms(0755));
  };
  const std::string THEIRS = " belongs to another user (uid " + std::to_string(OTHER) + "), who could change what runs (chown ";
  const std::string OPEN = " is writable by its group and others (chmod go-w ";
  const struct {
    const char* name;
    std::function<void(uid_t)> set_up;  // given the launcher's user
    fs::path refused;                    // the path the refusal names
    std::string why;                     // what it says of it, up to the path again
  } CASES[] = {
      {"a launcher folder others may write", [&](uid_t) { plant(server, mark); fs::permissions(tree.here, fs::perms(0777)); }, tree.here, OPEN},
      {"a sticky one", [&](uid_t) { plant(server, mark); fs::permissions(tree.here, fs::perms(01777)); }, tree.here,
       " is a sticky folder writable by its group and others (chmod go-w "},
      {"a launcher folder its group may write", [&](uid_t) { plant(server, mark); fs::permissions(tree.here, fs::perms(0775)); }, tree.here,
       " is writable by its group (chmod go-w "},
      {"a project root others may write, with another user's .venv",
       [&](uid_t) {
         write_file(script, "print(1)\n");
         make_venv();
         plant(venv / "bin" / "python", mark);
         for (const fs::path& p : {venv, venv / "bin", venv / "bin" / "python"})
           mine(p, OTHER);
         fs::permissions(tree.repo, fs::perms(0777));
       },
       tree.repo, OPEN},
      {"another user's tolvane-server", [&](uid_t) { plant(server, mark); mine(server, OTHER); }, server, THEIRS},
      {"a tolvane-server others may write", [&](uid_t user) { plant(server, mark, fs::perms(0777)); mine(server, user); }, server, OPEN},
      {"another user's server.py", [&](uid_t) { write_file(script, "x\n"); mine(script, OTHER); }, script, THEIRS},
      {"a server.py others may write", [&](uid_t user) { write_file(script, "x\n", fs::perms(0666)); mine(script, user); }, script,
       " is writable by its group and others (chmod go-w "},
      {"another user's .venv",
       [&](uid_t) {
         write_file(script, "x\n");
         make_venv();
         plant(venv / "bin" / "python", mark);
         mine(venv, OTHER);
       },
       venv, THEIRS},
      {"a .venv/bin others may write",
       [&](uid_t user) {
         write_file(script, "x\n");
         make_venv();
         plant(venv / "bin" / "python", mark);
         for (const fs::path& p : {venv, venv / "bin", venv / "bin" / "python"})
           mine(p, user);
         fs::permissions(venv / "bin", fs::perms(0777));
       },
       venv / "bin", OPEN},
  };
  // python3 on PATH is judged as any program, and marks the log if run.
  fs::create_directories(tree.root / "bin");
  plant(tree.root / "bin" / "python3", mark);
  for (const uid_t user : {uid_t{0}, OWNER}) {
    for (const auto& c : CASES) {
      SCOPED_TRACE(std::string(c.name) + (user ? ", as the folder's owner" : ", as root"));
      for (const fs::path& p : {server, script, tree.here / ".tolvane.lock", tree.log_file()})
        fs::remove(p);
      fs::remove_all(venv);
      fs::remove(mark);
      for (const fs::path& folder : {tree.root, tree.repo, tree.here}) {
        fs::permissions(folder, fs::perms(0755));
        mine(folder, user);
      }
      c.set_up(user);
      RunOptions run = with("idle");
      run.uid = run.gid = user;
      const std::string reply = ask(tree, "start", run);
      const std::string fix_target = c.why == THEIRS ? std::to_string(user) + " " + c.refused.string() : c.refused.string();
      // Root is told to run as the other user, never to take their files.
      if (user == 0 && c.why == THEIRS)
        EXPECT_EQ(reply, R"({"ok": false, "error": ")" + run_as_them(c.refused, OTHER) + "\"}");
      else
        EXPECT_EQ(reply, R"({"ok": false, "error": ")" + c.refused.string() + c.why + fix_target + ")\"}");
      EXPECT_FALSE(wait_until([&] { return fs::exists(mark); }, std::chrono::milliseconds(300)))
          << "the planted program ran";
      EXPECT_FALSE(fs::exists(tree.pid_file()));
    }
  }
  for (const fs::path& folder : {tree.root, tree.repo, tree.here}) {
    fs::permissions(folder, fs::perms(0755));
    mine(folder, 0);
  }
}

// Catches: a folder above the project, a link on the way or a part of .venv
// that Python reads left unjudged: a team folder (2775) above the project,
// one of another user's, a link chain through a team folder or through
// another user's link in a sticky one, another user's or a group-writable
// site-packages, a .pth file the group may write, a group-writable
// pyvenv.cfg or one whose home is another user's, python3 found in a team
// folder on PATH, and a group-writable launcher file. Nothing planted runs;
// a sticky folder that holds only the user's own link is no refusal.
TEST_F(Launcher, EveryFolderFromTheRootDownIsJudged) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root, to plant files as another user";
  constexpr uid_t OWNER = 65534, OTHER = 65533;
  if (const fs::path closed = closed_to_others(tree.root); !closed.empty())
    GTEST_SKIP() << closed << " is closed to other users, so the launcher cannot run as one from below it";
  const fs::path mark = tree.root / "planted-ran";
  const fs::path venv = tree.repo / ".venv";
  const fs::path team = tree.root / "team";
  const fs::path script = tree.here / "server.py";
  const fs::path site = venv / "lib" / "python3.11" / "site-packages";
  const fs::path fixture = tree.root / "fixture-server";
  install_fixture_binary(fixture);
  // Group OTHER is no one's private group, so that a group write bit counts.
  auto own = [](const fs::path& path, uid_t user, fs::perms mode) {
    ASSERT_EQ(lchown(path.c_str(), user, OTHER), 0) << path;
    if (!fs::is_symlink(path))
      fs::permissions(path, mode);
  };
  // A .venv of the user's whose python is `python` (planted when not given).
  auto make_venv = [&](uid_t user, bool with_cfg) {
    fs::create_directories(venv / "bin");
    fs::create_directories(site);
    write_file(script, "x\n");
    own(script, user, fs::perms(0644));
    plant(venv / "bin" / "python", mark);
    if (with_cfg)
      write_file(venv / "pyvenv.cfg", "home = /usr/bin\nversion = 3.11.2\n");
    for (const fs::path& p : {venv, venv / "bin", venv / "lib", site.parent_path(), site})
      own(p, user, fs::perms(0755));
    for (const fs::path& p : {venv / "bin" / "python", venv / "pyvenv.cfg"})
      if (fs::exists(p))
        own(p, user, fs::perms(0755));
  };
  // .venv/bin/python as a link to `target`, owned by `owner`.
  auto venv_link = [&](const fs::path& target, uid_t owner) {
    fs::remove(venv / "bin" / "python");
    fs::create_symlink(target, venv / "bin" / "python");
    ASSERT_EQ(lchown((venv / "bin" / "python").c_str(), owner, OTHER), 0);
  };
  const std::string THEIRS = " belongs to another user (uid " + std::to_string(OTHER) + "), who could change what runs (chown ";
  const std::string GROUP = " is writable by its group (chmod go-w ";
  const struct {
    const char* name;
    std::function<void(uid_t)> set_up;  // given the launcher's user
    fs::path refused;                    // the path the refusal names; empty: a start
    std::string why;                     // what it says of it, up to the path again
  } CASES[] = {
      {"a team folder 2775 above the project",
       [&](uid_t u) { make_venv(u, true); own(tree.root, u, fs::perms(02775)); }, tree.root, GROUP},
      {"another user's folder above the project",
       [&](uid_t u) { make_venv(u, true); own(tree.root, OTHER, fs::perms(0755)); }, tree.root, THEIRS},
      {"a link chain through a team folder",
       [&](uid_t u) {
         make_venv(u, false);
         fs::create_directory(team);
         own(team, u, fs::perms(02775));
         fs::create_symlink(venv / "bin" / "python-real", team / "python");
         own(team / "python", u, {});
         fs::rename(venv / "bin" / "python", venv / "bin" / "python-real");
         venv_link(team / "python", u);
       },
       team, GROUP},
      {"another user's link in a sticky team folder",
       [&](uid_t u) {
         make_venv(u, false);
         fs::create_directory(team);
         own(team, u, fs::perms(01777));
         fs::create_symlink(venv / "bin" / "python-real", team / "python");
         own(team / "python", OTHER, {});
         fs::rename(venv / "bin" / "python", venv / "bin" / "python-real");
         venv_link(team / "python", u);
       },
       team / "python", THEIRS},
      {"the user's own link in a sticky team folder",
       [&](uid_t u) {
         make_venv(u, false);
         fs::create_directory(team);
         own(team, u, fs::perms(01777));
         fs::create_symlink(fixture, team / "python");
         own(team / "python", u, {});
         venv_link(team / "python", u);
       },
       {}, {}},
      {"another user's site-packages", [&](uid_t u) { make_venv(u, true); own(site, OTHER, fs::perms(0755)); }, site,
       THEIRS},
      {"a site-packages its group may write", [&](uid_t u) { make_venv(u, true); own(site, u, fs::perms(0775)); },
       site, GROUP},
      {"a .pth file its group may write",
       [&](uid_t u) {
         make_venv(u, true);
         write_file(site / "evil.pth", "import os\n");
         own(site / "evil.pth", u, fs::perms(0664));
       },
       site / "evil.pth", GROUP},
      {"a pyvenv.cfg its group may write",
       [&](uid_t u) { make_venv(u, true); own(venv / "pyvenv.cfg", u, fs::perms(0664)); }, venv / "pyvenv.cfg", GROUP},
      {"a pyvenv.cfg whose home is another user's",
       [&](uid_t u) {
         make_venv(u, true);
         fs::create_directory(tree.root / "their-python");
         own(tree.root / "their-python", OTHER, fs::perms(0755));
         write_file(venv / "pyvenv.cfg", "Home= " + (tree.root / "their-python").string() + "\r\n");
         own(venv / "pyvenv.cfg", u, fs::perms(0644));
       },
       tree.root / "their-python", THEIRS},
      {"python3 on PATH in a team folder",
       [&](uid_t u) {
         write_file(script, "x\n");
         own(script, u, fs::perms(0644));
         own(tree.root / "bin", u, fs::perms(02775));
       },
       tree.root / "bin", GROUP},
      {"a launcher file its group may write",
       [&](uid_t u) { make_venv(u, true); own(tree.launcher, u, fs::perms(0775)); }, tree.launcher, GROUP},
  };
  fs::create_directories(tree.root / "bin");
  plant(tree.root / "bin" / "python3", mark);
  for (const uid_t user : {uid_t{0}, OWNER}) {
    for (const auto& c : CASES) {
      SCOPED_TRACE(std::string(c.name) + (user ? ", as the folder's owner" : ", as root"));
      // A planted program that ran in a case before is no part of this one.
      if (const pid_t ran = member_pid("{\"pid\": " + read_file(tree.pid_file()) + "}", "pid"); ran > 1)
        kill_group(ran);
      for (const fs::path& p : {script, tree.here / ".tolvane.lock", tree.log_file(), tree.pid_file(), tree.here / ".tolvane.id"})
        fs::remove(p);
      fs::remove_all(venv);
      fs::remove_all(team);
      fs::remove_all(tree.root / "their-python");
      fs::remove(mark);
      for (const fs::path& folder : {tree.root, tree.root / "bin", tree.repo, tree.here})
        own(folder, user, fs::perms(0755));
      own(tree.launcher, 0, fs::perms(0755));
      c.set_up(user);
      RunOptions run = with("idle");
      run.uid = run.gid = user;
      const std::string reply = ask(tree, "start", run);
      if (c.refused.empty()) {
        const pid_t pid = member_pid(reply, "pid");
        remember(pid);
        EXPECT_EQ(reply, started_reply(pid, (venv / "bin" / "python").string()));
        EXPECT_EQ(ask(tree, "stop", run), stopped_reply(pid));
        continue;
      }
      const std::string fix_target = c.why == THEIRS ? std::to_string(user) + " " + c.refused.string() : c.refused.string();
      // Root is never told to take another user's file: it is told to run as them.
      const std::string expected = user == 0 && c.why == THEIRS ? run_as_them(c.refused, OTHER)
                                                                : c.refused.string() + c.why + fix_target + ")";
      EXPECT_EQ(reply, R"({"ok": false, "error": ")" + expected + "\"}");
      EXPECT_FALSE(wait_until([&] { return fs::exists(mark); }, std::chrono::milliseconds(300)))
          << "the planted program ran";
      EXPECT_FALSE(fs::exists(tree.pid_file()));
    }
  }
  for (const fs::path& folder : {tree.root, tree.repo, tree.here}) {
    fs::permissions(folder, fs::perms(0755));
    ASSERT_EQ(lchown(folder.c_str(), 0, 0), 0);
  }
}

// Catches: a status or stop that believes a record in a folder that others
// may write (moved aside, or put there, by them), or that removes it: both
// refuse with the fix, keep the files and signal nothing; once mended, stop
// ends the server.
TEST_F(Launcher, StatusAndStopJudgeTheFolderAndKeepTheRecord) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root, to give the folder another group";
  constexpr gid_t OTHER = 65533;
  use_binary();
  const pid_t pid = start_server(with("idle"));
  ASSERT_EQ(chown(tree.here.c_str(), 0, OTHER), 0);
  fs::permissions(tree.here, fs::perms(0775));
  const std::string REFUSAL = R"({"ok": false, "error": ")" + tree.here.string() + " is writable by its group (chmod go-w " +
                              tree.here.string() + ")\"}";
  EXPECT_EQ(ask(tree, "status"), REFUSAL);
  EXPECT_EQ(ask(tree, "stop"), REFUSAL);
  EXPECT_EQ(read_file(tree.pid_file()), std::to_string(pid));
  EXPECT_TRUE(fs::exists(tree.here / ".tolvane.id"));
  EXPECT_FALSE(process_gone(pid));
  fs::permissions(tree.here, fs::perms(0755));
  EXPECT_EQ(ask(tree, "status"), running_reply(pid));
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
}

#if defined(__linux__)
// Runs `body` in a child with a mount namespace of its own, where /etc/passwd
// and /etc/group are `passwd` and `group` (bound over the machine's, which
// are never written); what body returns, or "skip <why>".
std::string with_accounts(const fs::path& folder, const std::string& passwd, const std::string& group,
                          const std::function<std::string()>& body) {
  write_file(folder / "passwd", passwd);
  write_file(folder / "group", group);
  int report[2];
  if (pipe(report) != 0)
    return "skip pipe failed";
  const pid_t child = fork();
  if (child < 0)
    return "skip fork failed";
  if (child == 0) {
    close(report[0]);
    std::string said;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      said = "skip a mount namespace of its own: " + std::string(std::strerror(errno));
    else if (mount((folder / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
             mount((folder / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      said = "skip binding over /etc/passwd and /etc/group: " + std::string(std::strerror(errno));
    else
      said = body();
    ssize_t ignored = write(report[1], said.data(), said.size());
    (void)ignored;
    _exit(0);
  }
  close(report[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  close(report[0]);
  waitpid(child, nullptr, 0);
  return said;
}
#endif

// Catches: a user-private group (its name the user's, no other member, as
// distributions with umask 002 make them) refused where Debian's OpenSSH
// accepts it, or any group with another member in it, by its member list or
// as another account's own group, or of another name, let write.
TEST_F(Launcher, TheUsersPrivateGroupMayWrite) {
#if !defined(__linux__)
  GTEST_SKIP() << "binding over /etc/group in a mount namespace of the test's own needs Linux";
#else
  if (getuid() != 0)
    GTEST_SKIP() << "needs root, to make a user in a mount namespace";
  if (const fs::path closed = closed_to_others(tree.root); !closed.empty())
    GTEST_SKIP() << closed << " is closed to other users, so the launcher cannot run as one from below it";
  constexpr uid_t USER = 61234;
  const std::string ME = "tvuser:x:61234:61234::/nonexistent:/bin/false\n";
  const std::string PASSWD = "root:x:0:0:root:/root:/bin/bash\n" + ME;
  const std::string REFUSAL = R"({"ok": false, "error": ")" + tree.here.string() + " is writable by its group (chmod go-w " +
                              tree.here.string() + ")\"}";
  const struct {
    const char* name;
    std::string passwd, group;
    bool accepted;
  } CASES[] = {
      {"the user's private group", PASSWD, "root:x:0:\ntvuser:x:61234:\n", true},
      {"the private group listing the user", PASSWD, "root:x:0:\ntvuser:x:61234:tvuser\n", true},
      {"a group with another member", PASSWD, "tvuser:x:61234:tvuser,bob\n", false},
      {"another account's own group too", PASSWD + "bob:x:61235:61234::/:/bin/false\n", "tvuser:x:61234:\n", false},
      {"a group of another name", PASSWD, "team:x:61234:\n", false},
      {"a group found nowhere", PASSWD, "root:x:0:\n", false},
  };
  use_binary();
  for (const fs::path& p : {tree.root, tree.repo, tree.here, tree.here / "tolvane-server"})
    ASSERT_EQ(chown(p.c_str(), USER, USER), 0);
  fs::permissions(tree.here, fs::perms(0775));
  RunOptions run = with("idle");
  run.uid = USER;
  run.gid = USER;
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    const std::string said = with_accounts(tree.root, c.passwd, c.group, [&]() -> std::string {
      const std::string started = ask(tree, "start", run);
      const pid_t pid = member_pid(started, "pid");
      if (pid <= 1)
        return started;
      const std::string stopped = ask(tree, "stop", run);
      return stopped == stopped_reply(pid) ? "started and stopped" : started + " then " + stopped;
    });
    if (said.rfind("skip ", 0) == 0)
      GTEST_SKIP() << said.substr(5);
    EXPECT_EQ(said, c.accepted ? "started and stopped" : REFUSAL);
  }
  for (const fs::path& p : {tree.root, tree.repo, tree.here})
    ASSERT_EQ(chown(p.c_str(), 0, 0), 0);
  fs::permissions(tree.here, fs::perms(0755));
#endif
}

// Catches: the log written through another user's hand: their link to a file
// outside the folder (root's output appended to it), their dangling link (a
// file made where they chose), or their own plain log; and a log made
// world-writable under umask 000.
TEST_F(Launcher, TheLogIsTheUsersOwn) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root, to leave files as another user";
  constexpr uid_t OWNER = 65534, OTHER = 65533;
  if (const fs::path closed = closed_to_others(tree.root); !closed.empty())
    GTEST_SKIP() << closed << " is closed to other users, so the launcher cannot run as one from below it";
  use_binary();
  const fs::path outside = tree.root / "outside";
  const fs::path log = tree.log_file();
  const struct {
    const char* name;
    std::function<void()> set_up;
  } CASES[] = {
      {"another user's link to a file outside",
       [&] {
         write_file(outside, "kept\n");
         fs::create_symlink(outside, log);
         ASSERT_EQ(lchown(log.c_str(), OTHER, OTHER), 0);
       }},
      {"another user's dangling link",
       [&] {
         fs::create_symlink(outside, log);
         ASSERT_EQ(lchown(log.c_str(), OTHER, OTHER), 0);
       }},
      {"another user's plain log",
       [&] {
         write_file(log, "theirs\n");
         ASSERT_EQ(chown(log.c_str(), OTHER, OTHER), 0);
       }},
      // Refused as it is, not first moved aside as the user's own would be.
      {"another user's log over the limit",
       [&] {
         write_file(log, std::string(LOG_LIMIT + 1, 'x'));
         ASSERT_EQ(chown(log.c_str(), OTHER, OTHER), 0);
       }},
  };
  for (const uid_t user : {uid_t{0}, OWNER}) {
    for (const fs::path& folder : {tree.root, tree.repo, tree.here})
      ASSERT_EQ(chown(folder.c_str(), user, user), 0);
    RunOptions run = with("idle");
    run.uid = run.gid = user;
    for (const auto& c : CASES) {
      SCOPED_TRACE(std::string(c.name) + (user ? ", as the folder's owner" : ", as root"));
      std::error_code ignored;
      fs::remove(log, ignored);
      fs::remove(outside, ignored);
      fs::remove(tree.here / ".tolvane.lock", ignored);
      c.set_up();
      const std::string before = fs::exists(outside) ? read_file(outside) : "<none>";
      const std::string was = fs::is_symlink(log) ? "<link>" : read_file(log);
      EXPECT_EQ(ask(tree, "start", run),
                R"({"ok": false, "error": ")" +
                    (user == 0 ? run_as_them(log, OTHER)
                               : log.string() + " belongs to another user (uid " + std::to_string(OTHER) +
                                     "): remove it (rm " + log.string() + ")") +
                    "\"}");
      EXPECT_EQ(fs::exists(outside) ? read_file(outside) : "<none>", before);
      EXPECT_EQ(fs::is_symlink(log) ? "<link>" : read_file(log), was);
      EXPECT_FALSE(fs::exists(tree.pid_file()));
      EXPECT_FALSE(fs::exists(tree.here / ".tolvane.log.1"));
    }
    std::error_code ignored;
    fs::remove(log, ignored);
    fs::remove(tree.here / ".tolvane.lock", ignored);
    // The log and the lock are the user's alone: made 0600 under umask 000,
    // and one that others may read (an older start's 0644) closed to them.
    for (const char* when : {"made under umask 000", "left 0644 and 0666"}) {
      SCOPED_TRACE(std::string(when) + (user ? ", as the folder's owner" : ", as root"));
      if (when[0] == 'l') {
        for (const fs::path& p : {log, tree.here / ".tolvane.lock"})
          fs::permissions(p, fs::perms(p == log ? 0644 : 0666));
      }
      const mode_t old = umask(0);
      const pid_t pid = start_server(run);
      umask(old);
      EXPECT_EQ(fs::status(log).permissions(), fs::perms(0600));
      EXPECT_EQ(fs::status(tree.here / ".tolvane.lock").permissions(), fs::perms(0600));
      EXPECT_EQ(ask(tree, "stop", run), stopped_reply(pid));
    }
  }
  for (const fs::path& folder : {tree.root, tree.repo, tree.here})
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
}

// Catches: an identity file that cannot be read as this PID's identity taken
// for no identity at all, so that the time rule calls a stranger ours: a
// session leader of the same user that began before the record (a tmux
// server, an ssh-agent) is never signalled, whatever the identity file says,
// and with none at all a stop refuses rather than signal on the time rule.
TEST_F(Launcher, OnlyARecordedIdentityLetsAStopSignal) {
  SessionLeader stranger;
  std::string err;
  const std::string own_identity = process_facts(stranger.pid, &err)->identity;
  // Another process's identity: one begun in a later clock tick than the
  // stranger's. This test process, or a child forked at once, may share the
  // stranger's tick on a busy machine, and so its identity.
  std::string other_identity;
  ASSERT_TRUE(wait_until([&] {
    SessionLeader other;
    std::optional<ProcessFacts> facts = process_facts(other.pid, &err);
    other_identity = facts ? facts->identity : "";
    return !other_identity.empty() && other_identity != own_identity;
  })) << "no process began after the stranger's clock tick: " << err;
  const fs::path id_file = tree.here / ".tolvane.id";
  const std::string pid = std::to_string(stranger.pid);
  const struct {
    const char* name;
    std::optional<std::string> id;  // absent: no identity file
    const char* status;
    bool refused;                   // stop refuses; else it finds nothing of ours
  } CASES[] = {
      {"no identity file", std::nullopt, "running", true},
      {"a malformed one", "garbage", "nothing", false},
      {"one of another boot", pid + " another-boot:" + own_identity.substr(own_identity.rfind(':') + 1), "nothing", false},
      {"another process's identity, with an editor's newline", pid + " " + other_identity + "\n", "nothing", false},
      {"another process's identity", pid + " " + other_identity, "nothing", false},
      {"another PID's record", std::to_string(getpid()) + " " + other_identity, "nothing", false},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(id_file, ignored);
    write_file(tree.pid_file(), pid);
    if (c.id)
      write_file(id_file, *c.id);
    EXPECT_EQ(ask(tree, "status"), std::string(c.status) == "running" ? running_reply(stranger.pid) : NOTHING_RUNS);
    EXPECT_EQ(ask(tree, "stop"), c.refused ? not_known_reply(tree, stranger.pid) : STOPPED_NOTHING);
    EXPECT_TRUE(child_alive(stranger.pid)) << "a stranger was signalled";
    EXPECT_EQ(fs::exists(tree.pid_file()), c.refused);
  }
}

// Catches: a record whose PID file alone was deleted left out of reach: its
// identity file still names the live server, so status reports it, start
// starts no second one, and stop ends it.
TEST_F(Launcher, TheIdentityFileAloneIsARecord) {
  use_binary();
  const pid_t pid = start_server(with("listen"));
  ASSERT_TRUE(wait_until([] { return port_alive(); }));
  fs::remove(tree.pid_file());
  EXPECT_EQ(ask(tree, "status"), running_reply(pid));
  EXPECT_EQ(ask(tree, "start", with("listen")), already_reply(pid));
  EXPECT_EQ(recorded_servers(read_file(tree.log_file())).size(), 1u);
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
  EXPECT_FALSE(fs::exists(tree.here / ".tolvane.id"));
  EXPECT_FALSE(port_alive());
}

// Catches: another user's lock file holding every start and stop up for the
// lock's whole wait: it is refused at once, as their record is, saying whose.
TEST_F(Launcher, AnotherUsersLockIsRefused) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root, to leave a lock file as another user";
  constexpr uid_t OTHER = 65533;
  use_binary();
  const fs::path lock = tree.here / ".tolvane.lock";
  write_file(lock, "");
  ASSERT_EQ(chown(lock.c_str(), OTHER, OTHER), 0);
  // Root, in its own folder, is told to run as the lock's user, not to remove it.
  const std::string REFUSED_LOCK = R"({"ok": false, "error": ")" + run_as_them(lock, OTHER) + "\"}";
  EXPECT_EQ(ask(tree, "start", with("idle")), REFUSED_LOCK);
  EXPECT_EQ(ask(tree, "stop"), REFUSED_LOCK);
  EXPECT_FALSE(fs::exists(tree.log_file()));  // nothing was started
}

// Catches: overlapping runs that start a second server, lose the record, or
// leave one behind: rounds of 100 runs at once, start, stop and status mixed;
// after each round at most one server runs and the record names it, and a
// last stop leaves nothing.
TEST_F(Launcher, AStormOfOverlappingRunsKeepsOneServerAndItsRecord) {
  use_binary();
  const char* WORDS[] = {"start", "stop", "status", "start", "status"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> inputs;
    for (int i = 0; i < 100; ++i)
      inputs.push_back(frame(std::string(R"({"command": ")") + WORDS[(i * 7 + round) % 5] + "\"}"));
    std::vector<Outcome> runs = run_at_once(tree.launcher, inputs, with("listen"));
    for (const Outcome& run : runs)
      EXPECT_TRUE(reply_body(run.out).has_value()) << run.out << run.err;
    // A server started last may not have written its line to the log yet.
    if (fs::exists(tree.pid_file()))
      record_of(static_cast<pid_t>(std::stol(read_file(tree.pid_file()))));
    std::vector<pid_t> alive;
    for (pid_t pid : recorded_servers(read_file(tree.log_file()))) {
      remember(pid);
      if (!process_gone(pid))
        alive.push_back(pid);
    }
    EXPECT_LE(alive.size(), 1u);
    if (alive.size() == 1) {
      EXPECT_EQ(read_file(tree.pid_file()), std::to_string(alive[0]));
    } else {
      EXPECT_FALSE(fs::exists(tree.pid_file()));
    }
  }
  const std::string last = ask(tree, "stop");
  EXPECT_NE(last.find(R"("ok": true)"), std::string::npos) << last;
  for (pid_t pid : recorded_servers(read_file(tree.log_file())))
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); })) << pid;
  EXPECT_FALSE(port_alive());
  EXPECT_FALSE(fs::exists(tree.pid_file()));
  EXPECT_TRUE(temporary_pid_files(tree.here).empty());
}

// Catches: a process that refuses the null signal (EPERM: another user's)
// taken for a live server, or for one that cannot be told, its owner read
// from anything but the process: it would be reported, and a stop would try
// to signal it. Here the launcher runs as one ordinary user and the session
// leader in the PID file as another.
TEST_F(Launcher, AnotherUsersProcessIsNotRunningAndNeverSignalled) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root, to run the launcher and the recorded process as two other users";
  constexpr uid_t LAUNCHER_USER = 65534, OTHER_USER = 65533;
  if (const fs::path closed = closed_to_others(tree.root); !closed.empty())
    GTEST_SKIP() << closed << " is closed to other users, so the launcher cannot run as one from below it";
  for (const fs::path& folder : {tree.root, tree.repo, tree.here})  // the launcher's user's, as start asks
    ASSERT_EQ(chown(folder.c_str(), LAUNCHER_USER, LAUNCHER_USER), 0);
  SessionLeader stranger(OTHER_USER);
  ASSERT_TRUE(wait_until([&] {
    struct stat st;
    return stat(("/proc/" + std::to_string(stranger.pid)).c_str(), &st) == 0 && st.st_uid == OTHER_USER;
  }));
  // The launcher's user's own record, so that only the refusal, and the
  // process's owner read from the process, can answer.
  write_file(tree.pid_file(), std::to_string(stranger.pid));
  ASSERT_EQ(chown(tree.pid_file().c_str(), LAUNCHER_USER, LAUNCHER_USER), 0) << std::strerror(errno);
  RunOptions as_user;
  as_user.uid = as_user.gid = LAUNCHER_USER;
  EXPECT_EQ(ask(tree, "status", as_user), NOTHING_RUNS);
  EXPECT_EQ(ask(tree, "stop", as_user), STOPPED_NOTHING);
  EXPECT_TRUE(child_alive(stranger.pid));  // SIGTERM's default would have ended it
}

// Catches: a member of the server's group that the launcher's user may not
// signal (root's, as a server that ran sudo leaves one) taken for no member,
// or its refusal swallowed once the leader has gone: the stop would report
// the server ended and drop the record, leaving the member with nothing to
// stop it by.
TEST_F(Launcher, AMemberThatRefusesSignalsKeepsTheRecord) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root, for a group member of root's beside a launcher of another user";
  constexpr uid_t LAUNCHER_USER = 65534;
  if (const fs::path closed = closed_to_others(tree.root); !closed.empty())
    GTEST_SKIP() << closed << " is closed to other users, so the launcher cannot run as one from below it";
  use_binary();
  // The launcher's user's own folders, which nobody else may write.
  for (const fs::path& folder : {tree.root, tree.repo, tree.here})
    ASSERT_EQ(chown(folder.c_str(), LAUNCHER_USER, LAUNCHER_USER), 0);
  const fs::path setuid_copy = tree.root / "root-member";
  fs::copy_file(fixture_server_binary(), setuid_copy);
  ASSERT_EQ(chown(setuid_copy.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(setuid_copy.c_str(), 04755), 0);
  RunOptions as_user = with("idle");
  as_user.uid = as_user.gid = LAUNCHER_USER;
  as_user.env.push_back("FIXTURE_CHILD_PROGRAM=" + setuid_copy.string());
  const pid_t pid = start_server(as_user);
  const pid_t member = static_cast<pid_t>(std::stol(record_of(pid).get("child")));
  ASSERT_GT(member, 1);
  const bool rooted = wait_until([&] {
    return read_file("/proc/" + std::to_string(member) + "/status").find("Uid:\t0\t0\t0\t0") != std::string::npos;
  });
  if (!rooted) {
    kill(member, SIGKILL);
    GTEST_SKIP() << tree.root << " does not honour set-user-ID programs (mounted nosuid)";
  }
  RunOptions stopping;
  stopping.uid = stopping.gid = LAUNCHER_USER;
  const std::string reply = ask(tree, "stop", stopping);
  // The group, its leader gone, refuses SIGKILL: that refusal is the answer,
  // not a wait that ends in "did not end".
  EXPECT_EQ(reply, R"({"ok": false, "error": "kill -)" + std::to_string(pid) + ": " + std::strerror(EPERM) +
                       R"(", "pid": )" + std::to_string(pid) + "}");
  EXPECT_TRUE(fs::exists(tree.pid_file())) << "the record of a server with a member left went";
  EXPECT_FALSE(process_gone(member));
  kill(member, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return process_gone(member); }));
  EXPECT_EQ(ask(tree, "stop", stopping), STOPPED_NOTHING);
  EXPECT_FALSE(fs::exists(tree.pid_file()));
}

// Catches: a launcher that goes without the lock where the file system has
// none (ENOLCK, as some network volumes answer): overlapping starts there
// would each launch a server. The held file that stands in for the lock is
// broken only when its holder has gone.
TEST_F(Launcher, AFileSystemWithoutLocksStillTakesTurns) {
  const std::string strace = find_on_path("strace");
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed";
  const fs::path binary = use_binary();
  RunOptions no_locks = with("idle");
  no_locks.wrapper = under_strace(strace, "flock", "error=ENOLCK");
  no_locks.env.push_back(NO_LEAK_CHECK);
  const fs::path held = tree.here / ".tolvane.lock.held";
  write_file(held, std::to_string(ended_pid()) + " boot:1");  // left by a run that died
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<Outcome> runs = run_at_once(tree.launcher, std::vector<std::string>(6, frame(R"({"command": "start"})")),
                                            no_locks);
    pid_t launched = 0;
    int launches = 0;
    for (const Outcome& run : runs) {
      std::string body = reply_body(run.out).value_or("<no reply>");
      pid_t pid = member_pid(body, "pid");
      remember(pid);
      if (body == started_reply(pid, binary.string())) {
        ++launches;
        launched = pid;
      } else {
        EXPECT_EQ(body, already_reply(pid));
      }
    }
    EXPECT_EQ(launches, 1);
    record_of(launched);
    EXPECT_EQ(recorded_servers(read_file(tree.log_file())).size(), 1u);
    EXPECT_FALSE(fs::exists(held));  // each run removes its own
    EXPECT_EQ(ask(tree, "stop", no_locks), stopped_reply(launched));
    fs::remove(tree.log_file());
  }
}

// Catches: a lock that cannot be opened taken for no lock at all: a root-owned
// lock file left by one sudo run, or no descriptor left, would let every later
// run go unlocked beside the others.
TEST_F(Launcher, ALockThatCannotBeHadIsAnError) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root, to leave a lock file the launcher's user cannot open";
  constexpr uid_t LAUNCHER_USER = 65534;
  if (const fs::path closed = closed_to_others(tree.root); !closed.empty())
    GTEST_SKIP() << closed << " is closed to other users, so the launcher cannot run as one from below it";
  for (const fs::path& folder : {tree.root, tree.repo, tree.here})  // the launcher's user's, as start asks
    ASSERT_EQ(chown(folder.c_str(), LAUNCHER_USER, LAUNCHER_USER), 0);
  use_binary();
  const fs::path lock = tree.here / ".tolvane.lock";
  write_file(lock, "", fs::perms(0600));  // root's, as sudo leaves it
  RunOptions as_user = with("idle");
  as_user.uid = as_user.gid = LAUNCHER_USER;
  const std::string DENIED =
      R"({"ok": false, "error": ")" + lock.string() + ": " + std::strerror(EACCES) + R"("})";
  EXPECT_EQ(ask(tree, "start", as_user), DENIED);
  EXPECT_EQ(ask(tree, "stop", as_user), DENIED);
  EXPECT_EQ(ask(tree, "status", as_user), NOTHING_RUNS);  // status takes no lock
  EXPECT_FALSE(fs::exists(tree.log_file()));               // nothing was started
}

// In a namespace's init: reaps every ended child until `pid` has gone.
void reap_until_gone(pid_t pid) {
  wait_until([&] {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return kill(pid, 0) != 0;
  });
}

// Waits until a process begun now would not share its clock tick (the
// identity's unit, 10 ms) with `pid`, which still runs: a PID handed out again
// within one tick needs ns_last_pid, as here, or a wrap through pid_max.
void wait_past_start_of(pid_t pid) {
  std::string err;
  std::optional<ProcessFacts> facts = process_facts(pid, &err);
  if (!facts)
    return;
  const std::string ticks = facts->identity.substr(facts->identity.rfind(':') + 1);
  const long per_second = sysconf(_SC_CLK_TCK);
  wait_until([&] {
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    const long long at = now.tv_sec * per_second + now.tv_nsec / (1000000000 / per_second);
    return at > std::stoll(ticks) + 1;
  });
}

// In a namespace's init: a new session leader with the PID `wanted`, made
// the next one by ns_last_pid; -1 when the id went elsewhere.
pid_t leader_at(pid_t wanted) {
  std::ofstream("/proc/sys/kernel/ns_last_pid") << wanted - 1;
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    for (;;)
      pause();
  }
  if (pid == wanted)
    return pid;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// The first child of `pid` (a wrapper's: the launcher it runs), or -1.
pid_t first_child(pid_t pid) {
  const std::string children = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  return children.empty() ? -1 : static_cast<pid_t>(std::stol(children));
}

// Catches: a record whose process has ended taken for the server once a new
// session leader has its PID: a stop would signal a process it never
// started. Here the PID is handed to the newcomer on purpose, in a PID
// namespace of the test's own: a leftover's, and a server's that ended during
// a stop's wait.
TEST_F(Launcher, AReusedPidIsNeverSignalled) {
  use_binary();
  const std::string said = as_namespace_init([&]() -> std::string {
    std::string out;
    // A dead run's leftover, its server gone and its PID taken.
    std::string body = ask(tree, "start", with("idle"));
    pid_t old = member_pid(body, "pid");
    fs::rename(tree.pid_file(), tree.here / ".tolvane.pid.4242");
    fs::rename(tree.here / ".tolvane.id", tree.here / ".tolvane.id.4242");
    wait_past_start_of(old);
    kill(-old, SIGKILL);
    reap_until_gone(old);
    pid_t newcomer = leader_at(old);
    if (newcomer < 0)
      return "skip PID " + std::to_string(old) + " went elsewhere";
    out += "leftover stop=" + ask(tree, "stop") + "\n";
    out += "newcomer alive=" + std::to_string(child_alive(newcomer)) + "\n";
    out += "leftovers=" + std::to_string(temporary_pid_files(tree.here).size()) + "\n";
    kill(newcomer, SIGKILL);
    waitpid(newcomer, nullptr, 0);

    // A server that ignores SIGTERM, ended and replaced while a stop waits,
    // in each of the stop's ways to wait.
    for (const StopWay& way : stop_ways()) {
      body = ask(tree, "start", with("stubborn"));
      old = member_pid(body, "pid");
      if (!wait_until([] { return port_alive(); }))  // past its setting SIGTERM aside
        return "skip the stubborn server did not listen";
      Started stop = start_launcher(tree.launcher, way.options);
      const std::string input = frame(R"({"command": "stop"})");
      if (write(stop.in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        return "skip the stop's frame could not be written";
      wait_until([&] {  // in its wait: polling its pidfd, or sleeping between looks
        pid_t launcher = way.options.wrapper.empty() ? stop.pid : first_child(stop.pid);
        std::string at = read_file("/proc/" + std::to_string(launcher) + "/wchan");
        return at.find("poll") != std::string::npos || at.find("sleep") != std::string::npos;
      });
      wait_past_start_of(old);
      kill(-old, SIGKILL);
      reap_until_gone(old);
      newcomer = leader_at(old);
      if (newcomer < 0)
        return "skip PID " + std::to_string(old) + " went elsewhere";
      Outcome stopped = finish_launcher(stop, "");
      std::optional<std::string> reply = reply_body(stopped.out);
      out += std::string(way.name) + ": stop=" +
             (reply && *reply == stopped_reply(old) ? "the old server's" : reply.value_or("<no reply>")) + "\n";
      out += "newcomer alive=" + std::to_string(child_alive(newcomer)) + "\n";
      kill(newcomer, SIGKILL);
      waitpid(newcomer, nullptr, 0);
    }
    return out;
  });
  if (said.rfind("skip ", 0) == 0)
    GTEST_SKIP() << said.substr(5);
  std::string expected = "leftover stop=" + std::string(STOPPED_NOTHING) + "\nnewcomer alive=1\nleftovers=0\n";
  for (const StopWay& way : stop_ways())
    expected += std::string(way.name) + ": stop=the old server's\nnewcomer alive=1\n";
  EXPECT_EQ(said, expected);
}

// Catches: a child that dies before it runs the server (here SIGKILLed at its
// execve) reported as a started server, with a PID file naming a dead process.
TEST_F(Launcher, AChildThatDiesBeforeExecIsAFailedStart) {
  const std::string strace = find_on_path("strace");
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed";
  const fs::path binary = use_binary();
  RunOptions killed = with("idle");
  killed.wrapper = {strace, "-f", "-qq", "-o", "/dev/null", "-P", binary.string(), "-e", "trace=execve",
                    "-e", "inject=execve:signal=KILL"};
  killed.env.push_back(NO_LEAK_CHECK);
  EXPECT_EQ(ask(tree, "start", killed),
            R"({"ok": false, "error": ")" + binary.string() + R"(: the server's process ended before it could run it"})");
  EXPECT_FALSE(fs::exists(tree.pid_file()));
  EXPECT_TRUE(temporary_pid_files(tree.here).empty());
  EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
}

#if defined(__linux__)
// The state letter and the flags (fields 3 and 9) of /proc/PID/stat; absent
// when it cannot be read.
std::optional<std::pair<char, unsigned long>> state_and_flags(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(text.substr(std::min(text.size(), text.rfind(')') + 1)));
  char state = '?';
  long skipped = 0;
  unsigned long flags = 0;
  if (!(fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags))
    return std::nullopt;
  return std::make_pair(state, flags);
}
#endif

// Catches: a child on its way out (PF_EXITING, not yet a zombie) when the
// launcher first looks at it taken for a server that ran its program. The
// child is held there for as long as the test wants: it is the first process
// of a PID namespace (the launcher runs after `unshare --pid`), and an
// exiting namespace init waits, PF_EXITING set, until every process of its
// namespace has been reaped (zap_pid_ns_processes), here one whose parent,
// outside, reaps it only once the launcher has looked. The child is stopped
// at its first call (setsid) by strace and killed there, before its exec.
TEST_F(Launcher, AChildOnItsWayOutIsAFailedStart) {
#if !defined(__linux__)
  GTEST_SKIP() << "PID namespaces and strace are Linux's";
#else
  const std::string strace = find_on_path("strace");
  const std::string unshare = find_on_path("unshare");
  if (strace.empty() || unshare.empty())
    GTEST_SKIP() << "strace or unshare (util-linux) is not installed";
  if (run_program({unshare, "--pid", "true"}).status != 0)
    GTEST_SKIP() << "no PID namespace can be had here (unshare --pid refused)";
  constexpr unsigned long PF_EXITING_FLAG = 0x4;
  const fs::path binary = use_binary();
  RunOptions held = with("idle");
  held.wrapper = {strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=setsid", "-e", "inject=setsid:signal=STOP",
                  unshare, "--pid"};
  held.env.push_back(NO_LEAK_CHECK);
  Started run = start_launcher(tree.launcher, held);
  const std::string input = frame(R"({"command": "start"})");
  ASSERT_EQ(write(run.in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  pid_t launcher = -1, child = -1;
  const bool stopped = wait_until([&] {
    launcher = first_child(run.pid);
    child = launcher > 0 ? first_child(launcher) : -1;
    auto now = child > 0 ? state_and_flags(child) : std::nullopt;
    return now && (now->first == 'T' || now->first == 't');
  });
  // A process of the child's namespace whose parent is outside it: forked
  // from a helper that joined the namespace, and reaped when the helper is told.
  int told[2] = {-1, -1}, heard[2] = {-1, -1};
  pid_t helper = -1;
  if (stopped && pipe(told) == 0 && pipe(heard) == 0) {
    helper = fork();
    if (helper == 0) {
      close(told[1]);
      close(heard[0]);
      const int ns = open(("/proc/" + std::to_string(child) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWPID) != 0)
        _exit(1);
      const pid_t member = fork();
      if (member == 0) {
        char byte;
        while (read(told[0], &byte, 1) != 0) {
        }
        _exit(0);
      }
      if (member < 0)
        _exit(1);
      if (write(heard[1], "1", 1) != 1)
        _exit(1);
      char byte;
      while (read(told[0], &byte, 1) != 0) {
      }
      waitpid(member, nullptr, 0);
      _exit(0);
    }
    close(told[0]);
    close(heard[1]);
  }
  char joined = 0;
  const bool member_in = helper > 0 && read(heard[0], &joined, 1) == 1;
  if (stopped)
    kill(child, SIGKILL);  // stopped before its exec: it dies there, the launcher's vfork returns
  // Held exiting until the launcher has looked: it waits for the child it
  // ended, or has ended itself on a start it took for a success.
  const bool looked = member_in && wait_until([&] {
    const std::string syscall = read_file("/proc/" + std::to_string(launcher) + "/syscall");
    auto now = state_and_flags(launcher);
    return syscall.rfind(std::to_string(SYS_wait4) + " ", 0) == 0 || !now || now->first == 'Z';
  });
  const auto child_then = state_and_flags(child);
  if (told[1] >= 0)
    close(told[1]);  // the member ends, its helper reaps it, and the child's exit goes on
  if (heard[0] >= 0)
    close(heard[0]);
  if (helper > 0)
    waitpid(helper, nullptr, 0);
  const Outcome outcome = finish_launcher(run, "");
  ASSERT_TRUE(stopped) << "the child was never stopped at its setsid";
  ASSERT_TRUE(member_in) << "no process could join the child's PID namespace";
  ASSERT_TRUE(looked) << "the launcher never looked at its child";
  ASSERT_TRUE(child_then) << "the child was gone before the launcher looked";
  EXPECT_NE(child_then->first, 'Z') << "the child was a zombie already: the case is not the one meant";
  EXPECT_TRUE(child_then->second & PF_EXITING_FLAG) << "the child was not on its way out";
  EXPECT_EQ(reply_body(outcome.out),
            R"({"ok": false, "error": ")" + binary.string() + R"(: the server's process ended before it could run it"})");
  EXPECT_FALSE(fs::exists(tree.pid_file()));
  EXPECT_TRUE(temporary_pid_files(tree.here).empty());
  EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
#endif
}

// Catches: a message longer than memory can hold ending the run with an
// abort and a message on stderr; the promise is exit 0, nothing written.
TEST_F(Launcher, AMessageTooLongToHoldEndsQuietly) {
  const std::string prlimit = find_on_path("prlimit");
  if (prlimit.empty())
    GTEST_SKIP() << "prlimit (util-linux) is not installed";
#if !defined(TOLVANE_STATIC_LAUNCHER)
  GTEST_SKIP() << "the launcher is linked dynamically here (a sanitizer build), whose shadow memory needs more "
                  "address space than the limit";
#endif
  // 300 MiB holds a body up to the limit; 80 MiB does not hold the last
  // doubling to it (32 MiB and 64 MiB at once), so the allocation fails as
  // the body is read. 80 MiB holds a 20 MB body read whole (16 MiB and 20
  // at once), not the command's word copied out of it as it is decoded (the
  // body and the word's own doublings), so the allocation fails past the
  // reading, where no step of its own catches it.
  const std::string long_word = frame(R"({"command": ")" + std::string(20000000, 'a') + R"("})");
  const struct {
    const char* name;
    const char* limit;
    std::string input;
  } CASES[] = {
      {"announced 4 GiB, nothing sent", "--as=314572800", length_field(0xFFFFFFFFu)},
      {"announced 4 GiB, 100 bytes sent", "--as=314572800", length_field(0xFFFFFFFFu) + std::string(100, ' ')},
      {"announced 4 GiB, past the limit sent", "--as=314572800",
       length_field(0xFFFFFFFFu) + std::string(MESSAGE_LIMIT + 4096, ' ')},
      {"the limit announced and sent", "--as=83886080",
       length_field(static_cast<uint32_t>(MESSAGE_LIMIT)) + std::string(MESSAGE_LIMIT, ' ')},
      {"a 20 MB command word", "--as=83886080", long_word},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(std::string(c.name) + ", " + c.limit);
    RunOptions small;
    small.wrapper = {prlimit, c.limit};
    small.end_input = true;
    Outcome run = run_launcher(tree.launcher, c.input, small);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
  }
}

// Catches: a leftover that names a live server lost, one that does not
// named a stranger it then signals, or a failure to read one taken for none.
// Each situation a dead run's leftover can be in, and what start and stop do.
TEST_F(Launcher, LeftoversAreSettledOnlyOnProof) {
  const std::string strace = find_on_path("strace");
  use_binary();
  const fs::path left_pid = tree.here / ".tolvane.pid.4242", left_id = tree.here / ".tolvane.id.4242";
  auto make_leftover = [&](pid_t pid, const std::string& identity) {
    write_file(left_pid, std::to_string(pid));
    if (!identity.empty())
      write_file(left_id, std::to_string(pid) + " " + identity);
  };
  auto identity_of = [](pid_t pid) {
    std::string err;
    std::optional<ProcessFacts> facts = process_facts(pid, &err);
    return facts ? facts->identity : "";
  };
  {
    SCOPED_TRACE("its process has ended");
    make_leftover(ended_pid(), "boot:1");
    pid_t fresh = start_server(with("idle"));
    EXPECT_TRUE(temporary_pid_files(tree.here).empty());
    EXPECT_EQ(ask(tree, "stop"), stopped_reply(fresh));
  }
  {
    SCOPED_TRACE("a server of ours: adopted by a start, ended by a stop");
    pid_t pid = start_server(with("idle"));
    fs::rename(tree.pid_file(), left_pid);
    fs::rename(tree.here / ".tolvane.id", left_id);
    EXPECT_EQ(ask(tree, "start", with("idle")), already_reply(pid));
    EXPECT_EQ(read_file(tree.pid_file()), std::to_string(pid));
    fs::rename(tree.pid_file(), left_pid);
    fs::rename(tree.here / ".tolvane.id", left_id);
    EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(temporary_pid_files(tree.here).empty());
  }
  for (const char* kind : {"no identity", "another identity"}) {
    SCOPED_TRACE(std::string("a session leader not provably ours: ") + kind);
    SessionLeader stranger;
    make_leftover(stranger.pid, kind == std::string("no identity") ? "" : identity_of(stranger.pid) + "0");
    EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
    EXPECT_TRUE(child_alive(stranger.pid));
    EXPECT_TRUE(temporary_pid_files(tree.here).empty());
  }
  {
    SCOPED_TRACE("beside a recorded live server: the leftover's is ended");
    pid_t first = start_server(with("idle"));
    fs::rename(tree.pid_file(), tree.root / "first.pid");
    fs::rename(tree.here / ".tolvane.id", tree.root / "first.id");
    pid_t second = start_server(with("idle"));
    fs::rename(tree.root / "first.pid", left_pid);
    fs::rename(tree.root / "first.id", left_id);
    EXPECT_EQ(ask(tree, "start", with("idle")), already_reply(second));
    EXPECT_TRUE(wait_until([&] { return process_gone(first); }));
    EXPECT_FALSE(process_gone(second));
    EXPECT_TRUE(temporary_pid_files(tree.here).empty());
    EXPECT_EQ(ask(tree, "stop"), stopped_reply(second));
  }
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed, for the unreadable files";
  fs::remove(tree.log_file());
  for (const fs::path& unreadable : {left_pid, tree.pid_file()}) {
    SCOPED_TRACE("a file that cannot be read: " + unreadable.filename().string());
    pid_t pid = start_server(with("idle"));
    fs::rename(tree.pid_file(), left_pid);
    fs::rename(tree.here / ".tolvane.id", left_id);
    if (unreadable == tree.pid_file())
      write_file(tree.pid_file(), std::to_string(ended_pid()));
    RunOptions failing = with("idle");
    failing.wrapper = {strace, "-qq", "-o", "/dev/null", "-P", unreadable.string(), "-e", "trace=read",
                       "-e", "inject=read:error=EIO"};
    failing.env.push_back(NO_LEAK_CHECK);
    const std::string EIO_REPLY =
        R"({"ok": false, "error": ")" + unreadable.string() + ": " + std::strerror(EIO) + R"("})";
    EXPECT_EQ(ask(tree, "start", failing), EIO_REPLY);
    EXPECT_EQ(ask(tree, "stop", failing), EIO_REPLY);
    EXPECT_TRUE(fs::exists(left_pid));  // kept, and its server with it
    EXPECT_FALSE(process_gone(pid));
    EXPECT_EQ(recorded_servers(read_file(tree.log_file())).size(), 1u);  // no second server
    EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
    fs::remove(tree.log_file());
  }
}

// Catches: the lock held past the reply, until the run exits: a run started
// as soon as the first reply is read would wait for that exit.
TEST_F(Launcher, TheLockIsReleasedBeforeTheReply) {
  const std::string strace = find_on_path("strace");
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed";
  RunOptions slow_exit;
  slow_exit.wrapper = under_strace(strace, "exit_group", "delay_enter=20000000");  // 20 s in exit_group
  slow_exit.env.push_back(NO_LEAK_CHECK);
  Started first = start_launcher(tree.launcher, slow_exit);
  const std::string input = frame(R"({"command": "stop"})");
  ASSERT_EQ(write(first.in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  std::string out;
  ASSERT_TRUE(wait_until([&] {
    char buf[256];
    pollfd p = {first.out, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      ssize_t n = read(first.out, buf, sizeof buf);
      if (n > 0)
        out.append(buf, static_cast<size_t>(n));
    }
    return reply_body(out).has_value();
  }));
  EXPECT_EQ(reply_body(out), std::string(STOPPED_NOTHING));
  EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
  EXPECT_TRUE(child_alive(first.pid)) << "the second run waited for the first one's exit";
  kill(first.pid, SIGKILL);  // strace; its tracee goes on to exit
  finish_launcher(first, "");
}
#endif

// Catches: a server out of control after the launcher that started it was
// killed (between its fork and its record, or after), or a temporary PID file
// left behind for ever.
TEST_F(Launcher, ALauncherKilledMidStartLeavesNothingAStopCannotEnd) {
  use_binary();
  const RunOptions options = with("listen");
  std::srand(static_cast<unsigned>(getpid()));
  for (int round = 0; round < 24; ++round) {
    const auto delay = std::chrono::microseconds(std::rand() % 4000);
    SCOPED_TRACE(delay.count());
    Started run = start_launcher(tree.launcher, options);
    const std::string input = frame(R"({"command": "start"})");
    ASSERT_EQ(write(run.in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    std::this_thread::sleep_for(delay);  // the instant of the kill, not a wait for anything
    kill(run.pid, SIGKILL);
    finish_launcher(run, "");
    for (pid_t pid : recorded_servers(read_file(tree.log_file())))
      remember(pid);
    std::string stop = ask(tree, "stop");
    EXPECT_TRUE(stop == STOPPED_NOTHING || stop.rfind(R"({"ok": true, "running": false, "stopped_pid": )", 0) == 0)
        << stop;
    EXPECT_TRUE(wait_until([] { return !port_alive(); }, std::chrono::seconds(3)));
    for (pid_t pid : recorded_servers(read_file(tree.log_file())))
      EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, std::chrono::seconds(3))) << pid;
    EXPECT_TRUE(temporary_pid_files(tree.here).empty()) << ::testing::PrintToString(temporary_pid_files(tree.here));
    EXPECT_FALSE(fs::exists(tree.pid_file()));
  }
}

// Catches: a tree taken by a path through a link (on a Mac /tmp is one, into
// /private), where the launcher reports the real path: every expected
// launched_via, error text and working directory would differ from it. The
// launcher is run by the path through the link, as a manifest may name it:
// its folder is the one it really lies in (on a Mac _NSGetExecutablePath
// gives the path it was run by, links and all).
TEST_F(Launcher, ATreeReachedThroughALinkIsTakenByItsRealPath) {
  const fs::path link = tree.root / "linked-tmp";
  fs::create_directory(tree.root / "real-tmp");
  fs::create_directory_symlink(tree.root / "real-tmp", link);
  setenv("TOLVANE_TEST_TMPDIR", link.c_str(), 1);
  Tree linked = make_tree();
  unsetenv("TOLVANE_TEST_TMPDIR");
  EXPECT_EQ(linked.root.parent_path(), tree.root / "real-tmp");
  Tree through = linked;
  through.launcher = link / linked.launcher.lexically_relative(tree.root / "real-tmp");
  ASSERT_TRUE(fs::is_symlink(link));
  ASSERT_TRUE(fs::equivalent(through.launcher, linked.launcher));
  install_fixture_binary(linked.here / "tolvane-server");
  std::string body = ask(through, "start", with("idle"));
  pid_t pid = member_pid(body, "pid");
  remember(pid);
  EXPECT_EQ(body, started_reply(pid, (linked.here / "tolvane-server").string()));
  expect_detached(wait_for_record(linked.log_file(), pid), pid, linked.repo, "", (linked.here / "tolvane-server").string());
  EXPECT_EQ(ask(through, "stop"), stopped_reply(pid));
}

// The system's `name` in /usr/bin or /bin, whatever PATH a run is given; "" when neither has it.
std::string system_program(const std::string& name) {
  for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
    if (access((folder + name).c_str(), X_OK) == 0)
      return folder + name;
  return {};
}

// A user that the test makes for one run of the launcher: a copy of
// /etc/passwd with the user added, bound over /etc/passwd in a mount
// namespace of that run's own, so that the machine's /etc is never written
// and the user is gone with the run. The wrapper that runs the launcher so.
constexpr uid_t MADE_UID = 4243;
constexpr const char* MADE_NAME = "tolvane-other";
std::vector<std::string> with_made_user(const Tree& tree) {
  const fs::path passwd = tree.root / "passwd";
  if (!fs::exists(passwd))
    write_file(passwd, read_file("/etc/passwd") + MADE_NAME + ":x:" + std::to_string(MADE_UID) + ":" +
                           std::to_string(MADE_UID) + "::/nonexistent:/usr/sbin/nologin\n");
  return {system_program("unshare"), "--mount", "--propagation", "private", "/bin/sh", "-c",
          system_program("mount") + " --bind \"$0\" /etc/passwd && exec \"$@\"", passwd.string()};
}

// Why a test that makes users cannot run here, or "".
std::string cannot_make_users() {
#if defined(__linux__)
  if (getuid() != 0)
    return "needs root, to make a user for a run";
  for (const char* program : {"unshare", "mount"})
    if (system_program(program).empty())
      return std::string("needs util-linux's ") + program;
  return {};
#else
  return "makes its user in a mount namespace of its own, which only Linux has";
#endif
}

// Catches: a lock that any user who can read the folder may hold for as long
// as they like, and a wait that ends in "Resource temporarily unavailable"
// with no word of who holds it. An older start's 0644 lock, held by a process
// of another user: the wait names its PID and its user, and the lock is then
// closed to them.
TEST_F(Launcher, AHeldLockNamesItsHolder) {
  if (const std::string why = cannot_make_users(); !why.empty())
    GTEST_SKIP() << why;
  fs::permissions(tree.root, fs::perms(0755));
  if (const fs::path closed = closed_to_others(tree.root); !closed.empty())
    GTEST_SKIP() << closed << " is closed to other users, so no other user can reach the lock";
  use_binary();
  const fs::path lock = tree.here / ".tolvane.lock";
  write_file(lock, "", fs::perms(0644));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    if (setgid(MADE_UID) != 0 || setuid(MADE_UID) != 0)
      _exit(125);
    const int fd = open(lock.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0)
      _exit(126);
    ssize_t ignored = write(ready[1], "x", 1);
    (void)ignored;
    for (;;)
      pause();
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the other user could not hold the lock";
  close(ready[0]);
  RunOptions run = with("idle");
  run.wrapper = with_made_user(tree);
#if defined(__APPLE__) || defined(TOLVANE_DARWIN)
  // XNU keeps no table of flock holders that a process may read.
  const std::string held = "held by another process; macOS does not say which (lsof " + lock.string() +
                           " lists those that have it open)";
#else
  const std::string held = "held by PID " + std::to_string(holder) + " (user " + MADE_NAME + ", uid " +
                           std::to_string(MADE_UID) + ")";
#endif
  EXPECT_EQ(ask(tree, "start", run),
            R"({"ok": false, "error": ")" + lock.string() + ": Resource temporarily unavailable: " + held + "\"}");
  EXPECT_FALSE(fs::exists(tree.log_file()));  // nothing was started
  // Closed to them now: what they hold, they can no longer take again.
  EXPECT_EQ(fs::status(lock).permissions(), fs::perms(0600));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  const pid_t pid = start_server(with("idle"));
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
}

// The fixture server run by the test itself, not by a launcher, as a
// program of its own that listens on the port (FIXTURE_NAME its command name
// on Linux), leading a group of its own; its output goes to `log`. Its pid,
// once the port answers, or -1.
pid_t run_listener(const fs::path& log, const char* name) {
  const std::string program = fixture_server_binary();
  const pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    setpgid(0, 0);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
      _exit(126);
    setenv("FIXTURE_MODE", "listen", 1);
    setenv("FIXTURE_NAME", name, 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  if (wait_until([] { return port_alive(); }))
    return pid;
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// A child of the test that listens on the port once `go` is written to
// (before it, it only is), so that it began before what the test starts
// meanwhile; -1 when it cannot be made. *go is the end to write to.
pid_t listen_later(int* go) {
  int p[2];
  if (pipe(p) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[1]);
    char byte;
    if (read(p[0], &byte, 1) != 1 || listen_on(HTTP_PORT) < 0)
      _exit(1);
    for (;;)
      pause();
  }
  close(p[0]);
  *go = p[1];
  return pid;
}

// Catches: a listener that is no tolvane called one with no word of what it
// is, the fixed error that extensions match changed or moved, the wrong
// listener named (one begun before the recorded server taken for its
// daemon), or a listener signalled. Status and stop say the same.
TEST_F(Launcher, AnExternalReplySaysWhatListens) {
  use_binary();
  {
    const pid_t other = run_listener(tree.root / "other.log", "http-server");
    ASSERT_GT(other, 1) << read_file(tree.root / "other.log");
    const std::string detail = listens_detail(listener_named(other, "http-server"));
    EXPECT_EQ(ask(tree, "status"), external_reply(detail));
    EXPECT_EQ(ask(tree, "start", with("listen")), already_external(detail));
    EXPECT_FALSE(fs::exists(tree.log_file()));  // nothing was started
    EXPECT_EQ(ask(tree, "stop"), refused_reply(detail));
    EXPECT_TRUE(child_alive(other)) << "the stop signalled a program it did not start";
    EXPECT_TRUE(port_alive());
    kill(-other, SIGKILL);
    waitpid(other, nullptr, 0);
    ASSERT_TRUE(wait_until([] { return !port_alive(); }));
  }
  // The recorded server ended on its own (a crash), and a program begun
  // before it took the port: no server that left its session.
  int go = -1;
  const pid_t early = listen_later(&go);
  ASSERT_GT(early, 1);
#if defined(__linux__) && !defined(TOLVANE_DARWIN)
  // Begun in the same clock tick, the two could not be told apart by their
  // starts, and the listener could be the server's daemon.
  wait_past_start_of(early);
#endif
  const pid_t ended = start_server(with("exit"));
  record_of(ended);
  ASSERT_TRUE(wait_until([&] { return ask(tree, "status") == NOTHING_RUNS; }));
  ASSERT_EQ(write(go, "x", 1), 1);
  close(go);
  ASSERT_TRUE(wait_until([] { return port_alive(); }));
#if defined(__APPLE__) || defined(TOLVANE_DARWIN)
  // The listener is not told, so it cannot be told apart from a daemon of the server's.
  const std::string detail = left_detail("");
#else
  const std::string detail = listens_detail(listener_named(early, own_name()));
#endif
  EXPECT_EQ(ask(tree, "status"), external_reply(detail));
  EXPECT_EQ(ask(tree, "stop"), refused_reply(detail));
  EXPECT_FALSE(fs::exists(tree.pid_file()));  // the ended server's record goes, as ever
  EXPECT_TRUE(child_alive(early));
  kill(early, SIGKILL);
  waitpid(early, nullptr, 0);
}

// A socket of this process's listening on 127.0.0.2:port, which a connect to
// 127.0.0.1 does not reach; -1 where it cannot be bound (macOS's lo0 has
// 127.0.0.1 alone).
int listen_beside(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(0x7f000002);
  // Where tests share one namespace, an earlier test's connections to the port
  // may linger in TIME_WAIT: a listener may bind over them.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A child of the test listening on [::ffff:127.0.0.1]:port, an IPv6 socket
// that a connect to 127.0.0.1 reaches; -1 when it cannot be made.
pid_t listen_mapped(int port) {
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    const int on = 1;  // over an earlier test's TIME_WAIT, as listen_beside
    const bool made = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                      inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr) == 1 &&
                      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 4) == 0;
    if (write(ready[1], made ? "y" : "n", 1) != 1 || !made)
      _exit(1);
    for (;;)
      pause();
  }
  close(ready[1]);
  char byte = 'n';
  const bool made = pid > 0 && read(ready[0], &byte, 1) == 1 && byte == 'y';
  close(ready[0]);
  if (made)
    return pid;
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return -1;
}

// Catches: a listener named that no connect to 127.0.0.1 reaches (one on
// 127.0.0.2 with the same port, listed first, in /proc/net/tcp) in place of
// the one that answers (IPv6's mapped 127.0.0.1, in tcp6), or tcp6 unread.
TEST_F(Launcher, TheListenerNamedIsTheOneThatAnswers) {
  const int beside = listen_beside(HTTP_PORT);
  if (beside < 0)
    GTEST_SKIP() << "127.0.0.2 cannot be bound here, so no second address holds the port";
  const pid_t mapped = listen_mapped(HTTP_PORT);
  if (mapped < 0) {
    close(beside);
    GTEST_SKIP() << "no IPv6 socket can be bound to ::ffff:127.0.0.1 here";
  }
  EXPECT_EQ(ask(tree, "status"), external_reply(listens_detail(listener_named(mapped, own_name()))));
  close(beside);
  kill(mapped, SIGKILL);
  waitpid(mapped, nullptr, 0);
}

// Catches: another user's listener named by a PID that this user could not
// have read, or a guess at it: its user is what the system tells.
TEST_F(Launcher, AnotherUsersListenerIsNamedByItsUserAlone) {
  if (const std::string why = cannot_make_users(); !why.empty())
    GTEST_SKIP() << why;
  fs::permissions(tree.root, fs::perms(0755));
  if (const fs::path closed = closed_to_others(tree.root); !closed.empty())
    GTEST_SKIP() << closed << " is closed to other users, who could not run the launcher there";
  const int listener = listen_on(HTTP_PORT);  // root's, this test's
  ASSERT_GE(listener, 0);
  RunOptions as_them;
  as_them.uid = MADE_UID;
  as_them.gid = MADE_UID;
#if defined(__APPLE__) || defined(TOLVANE_DARWIN)
  const std::string named;
#else
  const std::string named = "a process of user root (uid 0)";
#endif
  // Status takes no lock, so it runs in a folder of root's that they cannot write.
  EXPECT_EQ(ask(tree, "status", as_them), external_reply(listens_detail(named)));
  close(listener);
}

// Catches: a server that daemonized out of its session (a fork, setsid, a
// fork again) passed off as a program the launcher never started, a stop
// that signals what it cannot prove, or its record kept as if the session
// ran. The launcher cannot stop it, and says so.
TEST_F(Launcher, AServerThatLeavesItsSessionIsSaidToBeLost) {
  use_binary();
  const pid_t pid = start_server(with("escape"));
  record_of(pid);
  pid_t daemon = 0;
  ASSERT_TRUE(wait_until([&] {
    const std::string log = read_file(tree.log_file());
    const size_t at = log.find("fixture-server daemon=");
    if (at != std::string::npos)
      daemon = static_cast<pid_t>(std::atoi(log.c_str() + at + std::strlen("fixture-server daemon=")));
    return daemon > 1 && port_alive() && process_gone(pid);
  })) << read_file(tree.log_file());
  const std::string detail = left_detail(listener_named(daemon, "tolvane-server"));
  EXPECT_EQ(ask(tree, "status"), external_reply(detail));
  EXPECT_EQ(ask(tree, "start", with("listen")), already_external(detail));  // and starts no second server
  EXPECT_TRUE(fs::exists(tree.pid_file()));  // neither changes the record
  EXPECT_EQ(ask(tree, "stop"), refused_reply(detail));
  EXPECT_FALSE(process_gone(daemon)) << "the stop signalled a process it could not prove its server's";
  EXPECT_FALSE(fs::exists(tree.pid_file()));  // the ended session's record goes, as for any ended server
  // Without the record, it is another program on the port.
  EXPECT_EQ(ask(tree, "stop"), refused_reply(listens_detail(listener_named(daemon, "tolvane-server"))));
  // It is no longer in any session or group of the launcher's: the test ends it by its PID.
  kill(daemon, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return process_gone(daemon); }));
}

// Catches: a record believed in a copy of its folder (cp -a proj proj2), so
// that the copy's stop ends the original's server, or removes the record the
// copy carries: the record names the folder it was made in, and is that
// folder's alone.
TEST_F(Launcher, ACopiedFolderLeavesTheOriginalsServerAlone) {
  use_binary();
  const pid_t pid = start_server(with("listen"));
  ASSERT_FALSE(record_of(pid).fields.empty());
  Tree copy = tree;
  copy.repo = tree.root / "copy";
  copy.here = copy.repo / tree.here.filename();
  copy.launcher = copy.here / tree.launcher.filename();
  ASSERT_EQ(run_program({"/bin/cp", "-a", tree.repo.string(), copy.repo.string()}).status, 0);
  const std::string pid_text = read_file(copy.pid_file()), id_text = read_file(copy.here / ".tolvane.id");
  ASSERT_EQ(pid_text, std::to_string(pid));
  // Not its own record: another program's, the original folder's server.
  const std::string other = listens_detail(listener_named(pid, "tolvane-server"));
  EXPECT_EQ(ask(copy, "status"), external_reply(other));
  EXPECT_EQ(ask(copy, "stop"), refused_reply(other));
  EXPECT_EQ(ask(copy, "start", with("listen")), already_external(other));
  EXPECT_FALSE(process_gone(pid));
  // Left as it was, for the folder it names.
  EXPECT_EQ(read_file(copy.pid_file()), pid_text);
  EXPECT_EQ(read_file(copy.here / ".tolvane.id"), id_text);
  EXPECT_EQ(ask(tree, "status"), running_reply(pid));
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
}

#if defined(__linux__)
// Catches: a record made in another PID namespace (a start inside a
// sandbox's) judged by the PIDs of this one, where its PID names another
// process or none: the stop outside removed the record and left the server
// out of reach. It cannot tell: the record is kept, the error says so, and
// the server is still stopped from inside.
TEST_F(Launcher, ARecordOfAnotherPidNamespaceCannotBeTold) {
  use_binary();
  const fs::path started = tree.root / "started", outside = tree.root / "outside";
  // Outside the namespace: a stop once the start inside has replied.
  const pid_t out = fork();
  ASSERT_GE(out, 0);
  if (out == 0) {
    if (!wait_until([&] { return fs::exists(started); }, std::chrono::seconds(30)))
      _exit(1);
    const std::string status = ask(tree, "status", with("idle"));
    const std::string stop = ask(tree, "stop", with("idle"));
    const bool kept = fs::exists(tree.pid_file()) && fs::exists(tree.here / ".tolvane.id");
    write_file(tree.root / "outside.tmp", status + "\n" + stop + "\n" + (kept ? "kept" : "removed"));
    fs::rename(tree.root / "outside.tmp", outside);
    _exit(0);
  }
  const std::string said = as_namespace_init([&]() -> std::string {
    const std::string body = ask(tree, "start", with("idle"));
    const pid_t pid = member_pid(body, "pid");
    if (pid <= 1)
      return "no start: " + body;
    write_file(started, body);
    if (!wait_until([&] { return fs::exists(outside); }, std::chrono::seconds(30)))
      return "no stop outside";
    const std::string alive = process_gone(pid) ? "ended" : "alive";
    return alive + "\n" + ask(tree, "stop", with("idle")) + "\n" + stopped_reply(pid);
  });
  int status = 0;
  waitpid(out, &status, 0);
  if (said.rfind("skip ", 0) == 0)
    GTEST_SKIP() << said.substr(5);
  std::istringstream inside(said);
  std::string alive, stop, want;
  std::getline(inside, alive);
  std::getline(inside, stop);
  std::getline(inside, want);
  EXPECT_EQ(alive, "alive") << said;  // the stop outside signalled nothing
  EXPECT_EQ(stop, want) << said;      // and the server is still within reach inside
  std::istringstream seen(read_file(outside));
  std::string out_status, out_stop, kept;
  std::getline(seen, out_status);
  std::getline(seen, out_stop);
  std::getline(seen, kept);
  const std::string id_file = (tree.here / ".tolvane.id").string();
  // Status cannot tell either, and says so: neither "running" nor "nothing runs".
  EXPECT_EQ(out_status, out_stop);
  EXPECT_EQ(out_stop.rfind(R"({"ok": false, "error": ")" + id_file +
                               ": the server was recorded in another PID namespace (pid:[", 0),
            0u)
      << out_stop;
  EXPECT_NE(out_stop.find(": cannot tell whether it runs; stop it from where it was started\"}"), std::string::npos)
      << out_stop;
  EXPECT_EQ(kept, "kept");
}
#endif

// Catches: a port bound but not yet listening taken for a free one: start
// replied ok with a pid, the server died with "Address already in use", and
// the extension met the other program. Start answers as for another program
// on the port, and starts nothing.
TEST_F(Launcher, APortBoundButNotListeningIsAnotherProgram) {
  use_binary();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(HTTP_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Where tests share one port (as on a Mac), a connection an earlier test
  // left in TIME_WAIT keeps a bind without SO_REUSEADDR out until it ends.
  ASSERT_TRUE(wait_until([&] { return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0; },
                         std::chrono::seconds(90)))
      << std::strerror(errno);
  EXPECT_EQ(ask(tree, "start", with("listen")),
            already_external("another program has bound 127.0.0.1:9124 and does not listen on it"));
  EXPECT_FALSE(fs::exists(tree.pid_file()));
  EXPECT_FALSE(fs::exists(tree.log_file()));  // nothing was spawned
  close(fd);
  const pid_t pid = start_server(with("listen"));
  ASSERT_FALSE(record_of(pid).fields.empty());
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(pid));
}

// Catches: root told to do harm in a user's project: `chown 0` of their
// folder, or `rm` of their files. Root is refused before it makes anything
// there (no lock or log of root's left for the user to meet), and told to
// run as that user.
TEST_F(Launcher, RootInAUsersProjectIsToldToRunAsThem) {
  if (const std::string why = cannot_make_users(); !why.empty())
    GTEST_SKIP() << why;
  use_binary();
  const std::string AS_THEM = std::string(" belongs to ") + MADE_NAME + " (uid " + std::to_string(MADE_UID) +
                              "): run the launcher as " + MADE_NAME + ", not as root (sudo -u " + MADE_NAME + " ...)";
  const fs::path lock = tree.here / ".tolvane.lock";
  const struct {
    const char* name;
    std::vector<fs::path> theirs;  // chowned to the made user
    fs::path refused;
    bool lock_made;  // root may make its lock in a folder of its own
    bool stop_refused;  // a stop judges the launcher folder and the lock, not what start would run
  } CASES[] = {
      {"their project", {tree.repo, tree.here, tree.here / "tolvane-server"}, tree.repo, false, true},
      // Every command judges the folders above the launcher folder too.
      {"their project root around a folder of root's", {tree.repo}, tree.repo, false, true},
      {"their lock in a folder of root's", {lock}, lock, true, true},
  };
  RunOptions run = with("idle");
  run.wrapper = with_made_user(tree);
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(lock, ignored);
    fs::remove(tree.log_file(), ignored);
    if (c.refused == lock)
      write_file(lock, "", fs::perms(0600));
    for (const fs::path& p : c.theirs)
      ASSERT_EQ(lchown(p.c_str(), MADE_UID, MADE_UID), 0);
    for (const char* word : {"start", "stop"}) {
      const std::string reply = ask(tree, word, run);
      if (std::string(word) == "start" || c.stop_refused)
        EXPECT_EQ(reply, R"({"ok": false, "error": ")" + c.refused.string() + AS_THEM + "\"}") << word;
      else
        EXPECT_EQ(reply, STOPPED_NOTHING);
      EXPECT_EQ(reply.find("chown"), std::string::npos);
      EXPECT_EQ(reply.find("rm "), std::string::npos);
    }
    EXPECT_EQ(fs::exists(lock), c.lock_made || c.refused == lock);
    EXPECT_FALSE(fs::exists(tree.log_file()));
    EXPECT_FALSE(fs::exists(tree.pid_file()));
    for (const fs::path& p : c.theirs)
      ASSERT_EQ(lchown(p.c_str(), 0, 0), 0);
  }
}

}  // namespace
}  // namespace tolvane
