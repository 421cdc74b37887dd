// tolvane-nm: talks to a native messaging host as the browser does, for people
// and scripts without a browser at hand.
//
//   tolvane-nm HOST '{"command": "status"}'
//
// Frames the JSON text, runs HOST with it on stdin (kept open, as the browser
// keeps it), reads one reply frame from its stdout and prints the reply and
// the host's exit status. A malformed reply is reported as such. Exits 0 for a
// well-formed exchange, 1 for a malformed or missing reply, 2 for bad usage.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "messaging/channel.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: tolvane-nm HOST JSON\n  e.g. tolvane-nm ./tolvane-launcher '{\"command\": \"status\"}'\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    return usage();
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    std::perror("tolvane-nm: pipe");
    return 1;
  }
  pid_t host = fork();
  if (host < 0) {
    std::perror("tolvane-nm: fork");
    return 1;
  }
  if (host == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_DFL);
    execl(argv[1], argv[1], static_cast<char*>(nullptr));
    std::fprintf(stderr, "tolvane-nm: %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (!tolvane::write_all(in[1], tolvane::frame(argv[2])))
    std::fprintf(stderr, "tolvane-nm: the host did not take the whole message\n");

  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(host, &status, 0) < 0 && errno == EINTR) {
  }
  close(in[1]);

  std::string body;
  std::string problem = tolvane::unframe(reply, &body);
  if (problem.empty())
    std::printf("reply: %s\n", body.c_str());
  else
    std::printf("malformed reply: %s\n", problem.c_str());
  if (WIFEXITED(status))
    std::printf("exit status: %d\n", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    std::printf("killed by signal %d (%s)\n", WTERMSIG(status), strsignal(WTERMSIG(status)));
  return problem.empty() ? 0 : 1;
}
