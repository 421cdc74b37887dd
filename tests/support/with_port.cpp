// Runs a test program that reaches port 9124 under the same rule as the
// suite's own port tests: in a private network namespace where one can be
// had, else on the machine's port when nothing holds it; otherwise it exits 77,
// CTest's skip, saying why. The program keeps this user's own ID.
//   with-port PROGRAM [ARG...]
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "support/netns.h"

int main(int argc, char** argv) {
  constexpr int SKIP = 77;
  if (argc < 2) {
    std::fprintf(stderr, "usage: with-port PROGRAM [ARG...]\n");
    return 2;
  }
  const std::string why = tolvane::testing::claim_port(tolvane::testing::Mapped::self);
  if (!why.empty()) {
    std::printf("with-port: skipped: %s\n", why.c_str());
    return SKIP;
  }
  // Run as a child, so that a turn on the machine's port, held by this
  // process, lasts as long as the program.
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "with-port: fork: %s\n", std::strerror(errno));
    return 127;
  }
  if (child == 0) {
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "with-port: %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
