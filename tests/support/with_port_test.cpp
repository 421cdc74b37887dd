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

// Runs `argv`; its exit status (-1 if it did not exit) and both streams.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0)
    return {-1, "pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    execv(args[0], args.data());
    _exit(126);
  }
  close(out[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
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
  const auto [status, said] = run({TOLVANE_WITH_PORT_PATH, TOLVANE_INSTALL_HOST_TEST, launcher_binary(),
                                   TOLVANE_INSTALL_HOST_PATH});
  const int seen = connections_to(listener);
  close(listener);
  if (isolated) {
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(seen, 0);
    return;
  }
  EXPECT_EQ(status, 77) << said;
  EXPECT_NE(said.find("port 9124 is taken"), std::string::npos) << said;
  EXPECT_LE(seen, 1);
}

}  // namespace
}  // namespace tolvane
