// The installer's shell test reaches port 9124 through the launcher's status;
// with-port keeps it off the machine's port as the suite's own port tests are.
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

// Catches: the installer's test run on the machine's port, where --check's
// status meets whatever listens there (a developer's server answers
// "external") and a port test beside it under ctest -j. Where a namespace can
// be had it must pass and leave the machine's listener untouched; where not,
// it must skip, naming the port taken, after no more than its own probe.
TEST(WithPort, KeepsTheInstallerTestOffTheMachinesPort) {
  // This test holds the machine's port itself and so stays out of namespaces.
  const int listener = listen_on(HTTP_PORT);
  if (listener < 0)
    GTEST_SKIP() << "the machine's port 9124 is taken by another program";
  const bool isolated = namespace_here();
  const Ran ran = run_program({TOLVANE_WITH_PORT_PATH, TOLVANE_INSTALL_HOST_TEST, launcher_binary(),
                               TOLVANE_INSTALL_HOST_PATH});
  const int seen = connections_to(listener);
  close(listener);
  if (isolated) {
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(seen, 0);
    return;
  }
  EXPECT_EQ(ran.status, 77) << ran.out;
  EXPECT_NE(ran.out.find("port 9124 is taken"), std::string::npos) << ran.out;
  EXPECT_LE(seen, 1);
}

}  // namespace
}  // namespace tolvane
