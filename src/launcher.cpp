#include <csignal>
#include <new>
#include <optional>
#include <string_view>
#include <unistd.h>

#include "base/version.h"
#include "messaging/channel.h"
#include "server/layout.h"
#include "server/start.h"
#include "server/status.h"
#include "server/stop.h"

namespace {

using namespace tolvane;

struct Command {
  std::string_view word;
  Reply (*run)();
};

constexpr Command COMMANDS[] = {{"start", start}, {"stop", stop}};

// Any other word, and no word at all, is a status request.
Reply dispatch(const std::optional<std::string>& word) {
  for (const Command& command : COMMANDS)
    if (word == command.word)
      return command.run();
  return status();
}

// The exit status of a run whose reply could not be written: the browser has
// gone, and what the command did stands.
constexpr int REPLY_LOST = 1;

// The run itself; an allocation that fails anywhere in it ends it below.
int run() {
  // A browser that has closed its end must not kill the run with SIGPIPE; the
  // failed write is seen and ends the run quietly. The server gets the default back.
  signal(SIGPIPE, SIG_IGN);
  std::string layout_error;
  std::string here = executable_folder(&layout_error);
  if (!here.empty())
    set_layout(std::move(here));

  std::optional<Message> message = read_message(STDIN_FILENO);
  if (!message)
    return 0;
  Reply reply = HERE.empty() ? failed(std::move(layout_error)) : dispatch(message->command);
  return send_message(reply, STDOUT_FILENO) ? 0 : REPLY_LOST;
}

}  // namespace

// A run that cannot have the memory it needs ends quietly, with no reply,
// rather than abort with a message on standard error: what it did stands, and
// the next status tells.
// Only an argv[1] of exactly --version, which no browser passes, prints the
// version; every other run is the browser's and reads its message.
int main(int argc, char** argv) {
  if (asks_version(argc, argv))
    return print_version("tolvane-launcher") ? 0 : REPLY_LOST;
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
