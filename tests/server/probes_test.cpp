#include "server/probes.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/process_table.h"
#include "server/session.h"
#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;

// The answer is_running gives for a record of `pid` with `written` and `identity`.
Answer answer(std::optional<pid_t> pid, std::optional<WallTime> written = std::nullopt,
              const std::string& identity = {}) {
  Recorded recorded;
  recorded.pid = pid;
  recorded.written = written;
  recorded.identity = identity;
  return is_running(recorded).answer;
}

std::string identity_of(pid_t pid) {
  std::string err;
  std::optional<ProcessFacts> facts = process_facts(pid, &err);
  return facts ? facts->identity : "";
}

// Catches: a recorded id taken for the server when it names nothing, PID 1, a
// process that does not lead its group, or a shell job (it leads its group but
// not its session): a later process that reused the id.
TEST(IsRunning, OnlyALiveSessionLeader) {
  EXPECT_EQ(answer(std::nullopt), Answer::no);
  EXPECT_EQ(answer(1), Answer::no);  // refused before any call names it
  EXPECT_EQ(answer(0), Answer::no);

  {
    SessionLeader leader;
    EXPECT_EQ(answer(leader.pid), Answer::yes);
  }
  EXPECT_EQ(answer(ended_pid()), Answer::no);
  {
    GroupLeader job;
    EXPECT_EQ(answer(job.pid), Answer::no);
  }

  pid_t shell = 0;
  pid_t follower = start_non_leader(&shell);
  ASSERT_GT(follower, 1);
  ASSERT_GT(shell, 1);
  EXPECT_TRUE(process_exists(follower));
  EXPECT_EQ(answer(follower), Answer::no);
  EXPECT_EQ(answer(shell), Answer::yes);
  kill(-shell, SIGKILL);
  waitpid(shell, nullptr, 0);
}

// Catches: a process that began after its PID file was written (the id taken
// over later, or a file from before a restart) taken for the server, or the
// clocks' granularity taken for that.
TEST(IsRunning, NotAProcessYoungerThanItsPidFile) {
  SessionLeader leader;
  const WallTime now = std::chrono::system_clock::now();
  using std::chrono::seconds;
  EXPECT_EQ(answer(leader.pid, now), Answer::yes);
  EXPECT_EQ(answer(leader.pid, now - seconds(1)), Answer::yes);  // within the allowance
  EXPECT_EQ(answer(leader.pid, now - seconds(4)), Answer::no);
  EXPECT_EQ(answer(leader.pid, now - std::chrono::hours(24 * 30)), Answer::no);
  EXPECT_EQ(answer(leader.pid, std::nullopt), Answer::yes);  // an unknown time refuses nothing
}

// Catches: a recorded identity ignored in favour of the file's time, which a
// clock stepped after the start moves, or a wrong identity taken for the server.
TEST(IsRunning, TheRecordedIdentityDecides) {
  SessionLeader leader;
  const std::string identity = identity_of(leader.pid);
  ASSERT_FALSE(identity.empty());
  const WallTime long_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  EXPECT_EQ(answer(leader.pid, long_ago, identity), Answer::yes);
  EXPECT_EQ(answer(leader.pid, std::nullopt, identity + "0"), Answer::no);
  EXPECT_EQ(answer(ended_pid(), std::nullopt, identity), Answer::no);
}

// Catches: a record that cannot be read, or a probe that fails, taken for
// "not the server": a stop would clear the record and lose its server.
TEST(IsRunning, AFailureIsCannotTellNeverNo) {
  Recorded unreadable;
  unreadable.pid = 812;
  unreadable.error = "/x/.tolvane.pid: Input/output error";
  Verdict verdict = is_running(unreadable);
  EXPECT_EQ(verdict.answer, Answer::cannot_tell);
  EXPECT_EQ(verdict.error, unreadable.error);

  SessionLeader leader;
  const std::string identity = identity_of(leader.pid);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int fd = 3; fd < 1024; ++fd)
      close(fd);
    rlimit three = {3, 3};  // no descriptor left to read the process table with
    setrlimit(RLIMIT_NOFILE, &three);
    Recorded recorded;
    recorded.pid = leader.pid;
    recorded.identity = identity;
    _exit(is_running(recorded).answer == Answer::cannot_tell ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Catches: a zombie taken for a live server: a server that died at once would
// be reported running until a late init reaped it, or for ever under one that
// never does.
TEST(IsRunning, NotAZombie) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();
    _exit(0);
  }
  std::string err;
  ASSERT_TRUE(wait_until([&] {
    std::optional<ProcessFacts> facts = process_facts(child, &err);
    return facts && facts->ended;
  }));
  EXPECT_TRUE(process_exists(child));  // not yet reaped
  EXPECT_EQ(answer(child), Answer::no);
  EXPECT_EQ(answer(child, std::nullopt, identity_of(child)), Answer::no);  // and no members
  waitpid(child, nullptr, 0);
}

// Catches: a session taken for gone while a worker runs on after its leader
// died (a stop would leave it serving, unrecorded), or for alive once only
// zombies are left, or without an identity to tie it to the record, or for a
// zombie of another identity; and a member begun in its leader's clock tick
// not counted as the leader's.
TEST(IsRunning, ASessionOutlivesItsLeader) {
  const pid_t leader = start_session_with_worker(false);  // the member outlives its leader
  ASSERT_GT(leader, 0);
  const std::string identity = identity_of(leader);
  std::string err;
  ASSERT_TRUE(wait_until([&] {
    std::optional<ProcessFacts> facts = process_facts(leader, &err);
    return facts && facts->ended;
  }));
  std::vector<SessionMember> members;
  ASSERT_TRUE(session_members(leader, &members, &err, std::chrono::steady_clock::now())) << err;
  ASSERT_EQ(members.size(), 1u);
  EXPECT_NE(members[0].group, leader);
  EXPECT_TRUE(began_no_earlier(members[0].identity, identity));
  EXPECT_FALSE(began_no_earlier(identity_of(1), identity));  // init began long before

  Recorded recorded;
  recorded.pid = leader;
  recorded.identity = identity;
  const Session session = look_at_session(recorded);
  EXPECT_EQ(session.verdict.answer, Answer::yes);
  EXPECT_TRUE(session.leader_ended);
  EXPECT_EQ(session.groups, std::vector<pid_t>{members[0].group});
  EXPECT_EQ(answer(leader), Answer::no);  // nothing ties the members to a bare PID
  // A zombie of another identity, an earlier one, is no remains of the
  // recorded leader: its session's members are not the record's. (Not this
  // process's: it may have begun in its child's clock tick.)
  EXPECT_EQ(answer(leader, std::nullopt, identity_of(1)), Answer::no);
  // A member that began in the leader's own clock tick began no earlier.
  EXPECT_TRUE(began_no_earlier(identity, identity));
  EXPECT_TRUE(began_no_earlier(members[0].identity, members[0].identity));
  waitpid(leader, nullptr, 0);            // the leader's id is now held by the session alone
  EXPECT_EQ(is_running(recorded).answer, Answer::yes);
  kill(-members[0].group, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return is_running(recorded).answer == Answer::no; }));
  EXPECT_EQ(answer(1, std::nullopt, identity), Answer::no);
}

#if defined(__linux__) || defined(__APPLE__)
// Catches: a start time in the wrong unit or on the wrong clock: it would make
// every server look older or younger than its PID file.
TEST(ProcessFacts, StartIsWhenTheProcessBegan) {
  const WallTime before = std::chrono::system_clock::now();
  SessionLeader leader;
  const WallTime after = std::chrono::system_clock::now();
  std::string err;
  std::optional<ProcessFacts> facts = process_facts(leader.pid, &err);
  ASSERT_TRUE(facts) << err;
  const auto slack = std::chrono::milliseconds(500);  // ticks and the clocks' offset
  EXPECT_GE(facts->started, before - slack);
  EXPECT_LE(facts->started, after + slack);
  EXPECT_FALSE(facts->ended);
  EXPECT_EQ(facts->session, leader.pid);
  EXPECT_EQ(facts->group, leader.pid);
  EXPECT_EQ(process_owner(leader.pid), geteuid());
  std::optional<ProcessFacts> self = process_facts(getpid(), &err);
  ASSERT_TRUE(self);
  EXPECT_LE(self->started, before + slack);
  EXPECT_EQ(process_facts(leader.pid, &err)->identity, facts->identity);  // fixed for its life
  EXPECT_FALSE(process_facts(ended_pid(), &err));
  EXPECT_EQ(err, "");  // no such process: no failure

  // What a child reads of itself before its exec is what others read of it.
  std::string boot;
  ASSERT_TRUE(boot_part(&boot, &err)) << err;
  char own[128];
  int n = own_identity(boot, own, sizeof own);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(own, static_cast<size_t>(n)), self->identity);
}
#endif

// Catches: a probe that reports a closed port as open or a listener as absent.
TEST(PortAlive, SeesAListenerAndNothingElse) {
  const std::string why = claim_port();
  if (!why.empty())
    GTEST_SKIP() << why;
  EXPECT_FALSE(port_alive());
  int fd = listen_on(HTTP_PORT);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(port_alive());
  EXPECT_FALSE(port_alive(HTTP_PORT + 1));
  close(fd);
  EXPECT_FALSE(port_alive());
}

// Catches: a probe that waits on a port that never answers; the extension would
// wait with it. A listener whose backlog is full drops new connection requests;
// one of backlog 1 is filled within UNANSWERED_TRIES connections on both
// systems (XNU would take a backlog of 0 for 128).
TEST(PortAlive, GivesUpOnAPortThatDoesNotAnswer) {
  const std::string why = claim_port();
  if (!why.empty())
    GTEST_SKIP() << why;
  std::vector<int> fillers;
  int fd = listen_unanswered(HTTP_PORT, &fillers);
  ASSERT_GE(fd, 0) << "not filled within " << UNANSWERED_TRIES << " connections";
  EXPECT_LT(fillers.size(), static_cast<size_t>(UNANSWERED_TRIES));
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(port_alive());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  for (int c : fillers)
    close(c);
  close(fd);
}

// 127.0.0.1:`port` bound by a socket of this test's, with SO_REUSEADDR or
// without; -1 when it cannot be.
int bound_socket(int port, bool reuse) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  if (fd < 0 || (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Catches: a port bound but not listening taken for a free one (the server's
// own bind would then fail, and another program answer in its place), and a
// connection in TIME_WAIT, which every HTTP exchange the server closed first
// leaves for a minute, taken for a holder: a stop then a start would find
// "another program" on the port.
TEST(PortAlive, ABoundSocketHoldsThePortAClosedConnectionDoesNot) {
  const std::string why = claim_port();
  if (!why.empty())
    GTEST_SKIP() << why;
  EXPECT_EQ(port_held().answer, Answer::no);
  {
    // Bound without SO_REUSEADDR and not listening: no connect answers, but
    // the server's own bind would fail. Where tests share one port (one
    // namespace for all, as on a Mac), a connection an earlier test left in
    // TIME_WAIT keeps such a bind out until it ends: a minute on Linux.
    int fd = -1;
    wait_until([&] { return (fd = bound_socket(HTTP_PORT, false)) >= 0; }, std::chrono::seconds(90));
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(port_alive());
    EXPECT_EQ(port_held().answer, Answer::yes);
    EXPECT_EQ(port_held(HTTP_PORT + 1).answer, Answer::no);
    close(fd);
  }
  EXPECT_EQ(port_held().answer, Answer::no);
  // A listener with SO_REUSEADDR, as a server binds, and a connection that
  // its side closes first: once the listener has gone, the server's end
  // lingers in TIME_WAIT, which holds nothing a server's bind minds.
  int fd = bound_socket(HTTP_PORT, true);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_EQ(port_held().answer, Answer::yes);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(HTTP_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int served = accept(fd, nullptr, nullptr);
  ASSERT_GE(served, 0);
  close(served);
  char byte;
  EXPECT_EQ(read(client, &byte, 1), 0);  // the server's FIN has come
  close(client);
  close(fd);
  EXPECT_EQ(port_held().answer, Answer::no);
}

}  // namespace
}  // namespace tolvane
