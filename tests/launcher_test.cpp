// The launcher as the browser runs it: the built executable copied into a
// temporary project tree, one frame through real pipes, real processes in the
// PID file and real listeners on the port, inside a private network namespace.
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#if defined(__linux__)
#include <sched.h>
#endif
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "messaging/channel.h"
#include "server/probes.h"
#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;

constexpr std::string_view NOTHING_RUNS = R"({"ok": true, "running": false, "pid": null})";
constexpr std::string_view STOPPED_NOTHING = R"({"ok": true, "running": false})";
constexpr std::string_view EXTERNAL = R"({"ok": true, "running": true, "pid": null, "external": true})";
constexpr std::string_view REFUSED =
    R"({"ok": false, "running": true, "external": true, "error": "A tolvane is running that this )"
    R"(launcher did not start; stop it where it was started."})";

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
  const std::string START_FAILS = R"({"ok": false, "error": "python3: No such file or directory"})";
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
  EXPECT_LT(huge.usage.ru_maxrss, plain.usage.ru_maxrss + 4 * 1024);  // KiB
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
  EXPECT_EQ(ask(tree, "status"), EXTERNAL);
  write_file(tree.pid_file(), "letters");
  EXPECT_EQ(ask(tree, "status"), EXTERNAL);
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
  fs::path bin = tree.root / "bin";
  install_fixture_binary(bin / "python3");
  pid_t pid = start_server(with("idle"));
  EXPECT_EQ(record_of(pid).get("args"), "python3|" + script);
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
            R"({"ok": false, "error": ")" + escaped + R"(/.tolvane.log: Is a directory"})");
  EXPECT_EQ(read_file(tree.pid_file()), stale);
}

// Catches: a server started beside one already listening, or a PID file
// written for a server that was not started.
TEST_F(Launcher, StartLeavesAServerOnThePortAlone) {
  use_binary();
  int listener = listen_on(HTTP_PORT);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(ask(tree, "start", with("idle")),
            R"({"ok": true, "running": true, "pid": null, "already_running": true, "external": true})");
  EXPECT_FALSE(fs::exists(tree.pid_file()));
  EXPECT_FALSE(fs::exists(tree.log_file()));
  EXPECT_EQ(ask(tree, "stop"), REFUSED);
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

// Catches: a server lost from sight when its PID cannot be recorded.
TEST_F(Launcher, AServerWhosePidCannotBeRecordedRunsOnAsExternal) {
  use_binary();
  fs::create_directory(tree.pid_file());
  EXPECT_EQ(ask(tree, "start", with("listen")),
            R"({"ok": false, "error": ")" + tree.pid_file().string() + R"(: Is a directory"})");
  ASSERT_TRUE(wait_until([] { return port_alive(); }));
  EXPECT_EQ(ask(tree, "status"), EXTERNAL);
  EXPECT_EQ(ask(tree, "stop"), REFUSED);
  std::string log = read_file(tree.log_file());
  ASSERT_NE(log.find("pid="), std::string::npos) << log;
  pid_t orphan = static_cast<pid_t>(std::stol(log.substr(log.find("pid=") + 4)));
  remember(orphan);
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
  EXPECT_TRUE(is_running(started));
  EXPECT_EQ(ask(tree, "status"), running_reply(started));
}

// Catches: SIGTERM sent to the server alone, a PID file left after a stop, or a
// stop that touches a server it did not start.
TEST_F(Launcher, StopEndsTheWholeGroupAndClearsTheRecord) {
  use_binary();
  pid_t pid = start_server(with("idle"));
  pid_t child = static_cast<pid_t>(std::stol(record_of(pid).get("child")));
  ASSERT_GT(child, 1);
  EXPECT_EQ(ask(tree, "stop"), R"({"ok": true, "running": false, "stopped_pid": )" + std::to_string(pid) + "}");
  EXPECT_FALSE(fs::exists(tree.pid_file()));
  EXPECT_TRUE(wait_until([&] { return !process_exists(pid) && !process_exists(child); }));
  EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);

  write_file(tree.pid_file(), std::to_string(ended_pid()));
  EXPECT_EQ(ask(tree, "stop"), STOPPED_NOTHING);
  EXPECT_FALSE(fs::exists(tree.pid_file()));

  write_file(tree.pid_file(), std::to_string(ended_pid()));
  int listener = listen_on(HTTP_PORT);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(ask(tree, "stop"), REFUSED);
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
  const std::string BUSY = R"({"ok": false, "error": ")" + lock.string() + R"(: Resource temporarily unavailable"})";

  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(tree, "start", with("idle")), BUSY);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(tree.pid_file()));
  EXPECT_FALSE(fs::exists(tree.log_file()));  // nothing was started

  write_file(tree.pid_file(), std::to_string(server.pid));
  EXPECT_EQ(ask(tree, "status"), running_reply(server.pid));  // no lock taken
  begun = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(tree, "stop"), BUSY);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  EXPECT_TRUE(child_alive(server.pid));  // nothing was signalled
  EXPECT_EQ(read_file(tree.pid_file()), std::to_string(server.pid));

  close(held);
  EXPECT_EQ(ask(tree, "stop"), stopped_reply(server.pid));
}

// Catches: PID 1 taken for a server, or its group signalled: that is every
// process. Here PID 1 leads its own group and session: the init of a PID
// namespace of this test's own, with a member in its group.
TEST_F(Launcher, NeverSignalsPidOne) {
#if !defined(__linux__)
  GTEST_SKIP() << "PID namespaces need Linux";
#else
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    close(report[0]);
    if (unshare(CLONE_NEWPID) != 0) {
      dprintf(report[1], "skip unshare(CLONE_NEWPID): %s\n", std::strerror(errno));
      _exit(0);
    }
    pid_t init = fork();
    if (init == 0) {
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
      dprintf(report[1], "leads=%d\nstatus=%s\nstop=%s\nterms=%d\nmember=%d\nfile=%d\n",
              getpid() == 1 && getpgrp() == 1 && getsid(0) == 1 ? 1 : 0,
              reply_body(status.out).value_or("<no reply>").c_str(),
              reply_body(stop.out).value_or("<no reply>").c_str(), static_cast<int>(terms),
              child_alive(member) ? 1 : 0, fs::exists(tree.pid_file()) ? 1 : 0);
      kill(member, SIGKILL);
      _exit(0);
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
  if (said.rfind("skip ", 0) == 0)
    GTEST_SKIP() << said.substr(5);
  EXPECT_EQ(said, "leads=1\nstatus=" + std::string(NOTHING_RUNS) + "\nstop=" + std::string(STOPPED_NOTHING) +
                      "\nterms=0\nmember=1\nfile=0\n");
#endif
}

// Catches: a second stop that trusts a server on its way down as its own.
TEST_F(Launcher, SecondStopMeetsAServerStillGoingDown) {
  use_binary();
  pid_t pid = start_server(with("linger"));
  ASSERT_TRUE(wait_until([] { return port_alive(); }));
  EXPECT_EQ(ask(tree, "stop"), R"({"ok": true, "running": false, "stopped_pid": )" + std::to_string(pid) + "}");
  EXPECT_EQ(ask(tree, "stop"), REFUSED);
  EXPECT_TRUE(wait_until([&] { return !process_exists(pid); }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tolvane
