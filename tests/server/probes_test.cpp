#include "server/probes.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/process_table.h"
#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;

// Catches: a recorded id taken for the server when it names nothing, PID 1, a
// process that does not lead its group, or a shell job (it leads its group but
// not its session): a later process that reused the id.
TEST(IsRunning, OnlyALiveSessionLeader) {
  EXPECT_FALSE(is_running(std::nullopt));
  EXPECT_FALSE(is_running(1));  // refused before any call names it
  EXPECT_FALSE(is_running(0));

  {
    SessionLeader leader;
    EXPECT_TRUE(is_running(leader.pid));
  }
  EXPECT_FALSE(is_running(ended_pid()));
  {
    GroupLeader job;
    EXPECT_FALSE(is_running(job.pid));
  }

  pid_t shell = 0;
  pid_t follower = start_non_leader(&shell);
  ASSERT_GT(follower, 1);
  ASSERT_GT(shell, 1);
  EXPECT_TRUE(process_exists(follower));
  EXPECT_FALSE(is_running(follower));
  EXPECT_TRUE(is_running(shell));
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
  EXPECT_TRUE(is_running(leader.pid, now));
  EXPECT_TRUE(is_running(leader.pid, now - seconds(1)));  // within the allowance
  EXPECT_FALSE(is_running(leader.pid, now - seconds(4)));
  EXPECT_FALSE(is_running(leader.pid, now - std::chrono::hours(24 * 30)));
  EXPECT_TRUE(is_running(leader.pid, std::nullopt));  // an unknown time refuses nothing
}

// Catches: a recorded identity ignored in favour of the file's time, which a
// clock stepped after the start moves, or a wrong identity taken for the server.
TEST(IsRunning, TheRecordedIdentityDecides) {
  SessionLeader leader;
  std::optional<ProcessFacts> facts = process_facts(leader.pid);
  ASSERT_TRUE(facts);
  const WallTime long_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  EXPECT_TRUE(is_running(leader.pid, long_ago, facts->identity));
  EXPECT_FALSE(is_running(leader.pid, std::nullopt, facts->identity + "0"));
  EXPECT_FALSE(is_running(ended_pid(), std::nullopt, facts->identity));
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
  ASSERT_TRUE(wait_until([&] {
    std::optional<ProcessFacts> facts = process_facts(child);
    return facts && facts->ended;
  }));
  EXPECT_TRUE(process_exists(child));  // not yet reaped
  EXPECT_FALSE(is_running(child));
  EXPECT_FALSE(group_alive(child));
  waitpid(child, nullptr, 0);
}

// Catches: a group taken for gone while a member runs on after its leader
// died, or for alive while only zombies are left.
TEST(GroupAlive, CountsMembersThatHaveNotExited) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t leader = fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    setsid();
    if (fork() == 0) {
      close(ready[0]);
      close(ready[1]);
      for (;;)
        pause();
    }
    _exit(0);  // the member outlives its leader
  }
  close(ready[1]);
  char c;
  EXPECT_EQ(read(ready[0], &c, 1), 0);  // both ends closed: the member is up
  close(ready[0]);
  ASSERT_TRUE(wait_until([&] {
    std::optional<ProcessFacts> facts = process_facts(leader);
    return facts && facts->ended;
  }));
  EXPECT_TRUE(group_alive(leader));
  kill(-leader, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !group_alive(leader); }));
  waitpid(leader, nullptr, 0);
  EXPECT_FALSE(group_alive(leader));
  EXPECT_FALSE(group_alive(1));
}

#if defined(__linux__) || defined(__APPLE__)
// Catches: a start time in the wrong unit or on the wrong clock: it would make
// every server look older or younger than its PID file.
TEST(ProcessFacts, StartIsWhenTheProcessBegan) {
  const WallTime before = std::chrono::system_clock::now();
  SessionLeader leader;
  const WallTime after = std::chrono::system_clock::now();
  std::optional<ProcessFacts> facts = process_facts(leader.pid);
  ASSERT_TRUE(facts);
  const auto slack = std::chrono::milliseconds(500);  // ticks and the clocks' offset
  EXPECT_GE(facts->started, before - slack);
  EXPECT_LE(facts->started, after + slack);
  EXPECT_FALSE(facts->ended);
  std::optional<ProcessFacts> self = process_facts(getpid());
  ASSERT_TRUE(self);
  EXPECT_LE(self->started, before + slack);
  EXPECT_EQ(process_facts(leader.pid)->identity, facts->identity);  // fixed for its life
  EXPECT_FALSE(process_facts(ended_pid()));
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

}  // namespace
}  // namespace tolvane
