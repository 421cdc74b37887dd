// tolvane-nm: talks to a native messaging host as the browser does, for people
// and scripts without a browser at hand.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/version.h"
#include "tools/host_exchange.h"

namespace {

constexpr const char* HELP =
    "usage: tolvane-nm [--timeout SECONDS] HOST JSON | --version\n"
    "  e.g. tolvane-nm ./tolvane-launcher '{\"command\": \"status\"}'\n"
    "\n"
    "Frames the JSON text, runs HOST with it on stdin (kept open until HOST ends,\n"
    "as the browser keeps it), reads one reply frame from its stdout, and prints\n"
    "the reply and HOST's exit status. HOST is a path, or a name looked up on PATH.\n"
    "A HOST that has not ended after the timeout (10 s unless --timeout says\n"
    "otherwise) is killed.\n"
    "\n"
    "exit status:\n"
    "  0  a well-formed reply\n"
    "  1  a malformed reply: a short frame, a bad length, bytes after the frame\n"
    "  2  bad usage\n"
    "  3  no reply at all (the launcher gives none to a message that is not valid\n"
    "     JSON or is null, as documented)\n"
    "  4  HOST did not end within the timeout, and was killed\n"
    "  5  HOST could not be run\n";

constexpr int REPLIED = 0, MALFORMED = 1, USAGE = 2, NO_REPLY = 3, TIMED_OUT = 4, NOT_RUN = 5;

int usage(const char* problem) {
  if (problem)
    std::fprintf(stderr, "tolvane-nm: %s\n", problem);
  std::fputs(HELP, stderr);
  return USAGE;
}

void print_end(const tolvane::Exchange& x) {
  if (x.exit_status >= 0)
    std::printf("exit status: %d\n", x.exit_status);
  else if (x.signal)
    std::printf("killed by signal %d (%s)\n", x.signal, strsignal(x.signal));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int first = 1;
  if (tolvane::asks_version(argc, argv))
    return tolvane::print_version("tolvane-nm") ? 0 : USAGE;
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(HELP, stdout);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--timeout") == 0) {
    char* end = nullptr;
    seconds = std::strtod(argv[2], &end);
    if (end == argv[2] || *end || !(seconds > 0) || seconds > 86400)
      return usage("--timeout needs a number of seconds above 0");
    first = 3;
  }
  if (argc > first && argv[first][0] == '-' && argv[first][1] == '-')
    return usage(("unknown option '" + std::string(argv[first]) + "'").c_str());
  if (argc - first != 2)
    return usage(argc - first < 2 ? "give a HOST and a JSON message" : "give one HOST and one JSON message");
  signal(SIGPIPE, SIG_IGN);
  const auto limit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  tolvane::Exchange x = tolvane::exchange_with_host({argv[first]}, "", argv[first + 1], limit);
  using End = tolvane::Exchange::End;
  switch (x.end) {
    case End::not_run:
      std::fprintf(stderr, "tolvane-nm: cannot run %s\n", x.problem.c_str());
      return NOT_RUN;
    case End::timed_out:
      if (!x.body.empty())
        std::printf("reply: %s\n", x.body.c_str());
      std::printf("no end: %s did not end within %g s; killed\n", argv[first], seconds);
      return TIMED_OUT;
    case End::no_reply:
      std::printf("no reply: the host wrote nothing (the launcher gives none to a message that is "
                  "not valid JSON or is null)\n");
      print_end(x);
      return NO_REPLY;
    case End::malformed:
    case End::too_long:  // only a browser's reading stops there
      std::printf("malformed reply: %s\n", x.problem.c_str());
      print_end(x);
      return MALFORMED;
    case End::replied:
      std::printf("reply: %s\n", x.body.c_str());
      print_end(x);
      return REPLIED;
  }
  return MALFORMED;
}
