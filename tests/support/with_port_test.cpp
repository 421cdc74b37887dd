// A test that reaches port 9124 (the installer's shell test, through the
// launcher's status) is kept off the machine's port by with-port, as the
// suite's own port tests are.
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/layout.h"
#include "support/harness.h"
#include "support/netns.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;

// Whether this system gives a child of this process a private network.
bool namespace_here() {
  pid_t child = fork();
  if (child == 0)
    _exit(enter_private_network(Mapped::self).empty() ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Connections waiting on `listener`, taken off it.
int connections_to(int listener) {
  fcntl(listener, F_SETFL, O_NONBLOCK);
  int count = 0;
  for (int c; (c = accept(listener, nullptr, nullptr)) >= 0; ++count)
    close(c);
  return count;
}

// Catches: a test that reaches the port (the installer's, through --check's
// status) run on the machine's port, where it meets whatever listens there (a
// developer's server answers "external") and a port test beside it under
// ctest -j. Where a namespace can be had it must pass and leave the listener
// untouched; where not, it must skip, naming the port taken, after no more
// than its own probe. A launcher's status stands in for the installer's test,
// which runs under with-port as a test of its own; the "machine" is a network
// of this test's own where one can be had, so that no real port is held.
TEST(WithPort, KeepsWhatItRunsOffTheMachinesPort) {
  enter_private_network();  // where none can be had, the machine's own network is the one
  const int listener = listen_on(HTTP_PORT);
  if (listener < 0)
    GTEST_SKIP() << "the machine's port 9124 is taken by another program";
  const bool isolated = namespace_here();
  const Ran ran = run_program({with_port_binary(), "/bin/sh", "-c",
                               "printf '\\024\\000\\000\\000{\"command\":\"status\"}' | \"$0\"", launcher_binary()});
  const int seen = connections_to(listener);
  close(listener);
  if (isolated) {
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_NE(ran.out.find(R"("running": false)"), std::string::npos) << ran.out;
    EXPECT_EQ(seen, 0);
    return;
  }
  EXPECT_EQ(ran.status, 77) << ran.out;
  EXPECT_NE(ran.out.find("port 9124 is taken"), std::string::npos) << ran.out;
  EXPECT_LE(seen, 1);
}

}  // namespace
}  // namespace tolvane
