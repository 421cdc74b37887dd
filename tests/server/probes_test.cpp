#include "server/probes.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;

// Catches: a recorded id taken for the server when it names nothing, PID 1, or a
// process that does not lead its group (a later process that reused the id).
TEST(IsRunning, OnlyALiveGroupLeader) {
  EXPECT_FALSE(is_running(std::nullopt));
  EXPECT_FALSE(is_running(1));  // refused before any call names it
  EXPECT_FALSE(is_running(0));

  pid_t leader = fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    setpgid(0, 0);
    pause();
    _exit(0);
  }
  ASSERT_TRUE(wait_until([&] { return getpgid(leader) == leader; }));
  EXPECT_TRUE(is_running(leader));
  kill(leader, SIGKILL);
  waitpid(leader, nullptr, 0);
  EXPECT_FALSE(is_running(leader));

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

// Catches: a probe that reports a closed port as open or a listener as absent.
TEST(PortAlive, SeesAListenerAndNothingElse) {
  const std::string& why = enter_private_network();
  if (!why.empty())
    GTEST_SKIP() << "needs a private network namespace for port 9124: " << why;
  EXPECT_FALSE(port_alive());
  int fd = listen_on(HTTP_PORT);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(port_alive());
  EXPECT_FALSE(port_alive(HTTP_PORT + 1));
  close(fd);
  EXPECT_FALSE(port_alive());
}

}  // namespace
}  // namespace tolvane
