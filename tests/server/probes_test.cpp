#include "server/probes.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>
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

// Catches: a probe that waits on a port that never answers; the extension would
// wait with it. A listener whose backlog is full drops new connection requests.
TEST(PortAlive, GivesUpOnAPortThatDoesNotAnswer) {
  const std::string& why = enter_private_network();
  if (!why.empty())
    GTEST_SKIP() << "needs a private network namespace for port 9124: " << why;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(HTTP_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  // Fill the queue that nobody accepts from, until connection requests go unanswered.
  std::vector<int> fillers;
  for (int i = 0; i < 8 && port_alive(); ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    fcntl(c, F_SETFL, O_NONBLOCK);
    connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(c);
  }
  EXPECT_FALSE(port_alive());
  for (int c : fillers)
    close(c);
  close(fd);
}

}  // namespace
}  // namespace tolvane
