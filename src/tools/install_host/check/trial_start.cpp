#include "tools/install_host/check/trial_start.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "server/layout.h"
#include "server/probes.h"
#include "server/process_table.h"
#include "server/readable.h"
#include "tools/host_exchange.h"
#include "tools/install_host/check/running.h"

namespace tolvane::install_host {

namespace {

constexpr auto EXCHANGE_LIMIT = std::chrono::seconds(20);  // above stop's own 6 s and start's 5 s exec wait
constexpr size_t LOG_TAIL_LINES = 5;

// The reply to `command` as the browser would get it; null when there is no
// JSON object, with *why saying what came back instead.
nlohmann::json ask(const std::vector<std::string>& argv, const std::string& folder, const char* command,
                   std::string* why) {
  const Exchange x =
      exchange_as_browser(argv, folder, std::string(R"({"command":")") + command + "\"}", EXCHANGE_LIMIT);
  if (x.end != Exchange::End::replied) {
    *why = "no reply (" + x.problem + ")";
    return nullptr;
  }
  nlohmann::json reply = nlohmann::json::parse(x.body, nullptr, false);
  if (!reply.is_object()) {
    *why = "the reply " + x.body;
    return nullptr;
  }
  return reply;
}

std::string error_of(const nlohmann::json& reply) {
  return reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>() : reply.dump();
}

// The last lines of the log, at most LOG_TAIL_LINES of its last 4 KiB, each
// indented; "" when it is empty or cannot be read.
std::string log_tail(const std::string& log) {
  int fd = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return {};
  const off_t size = lseek(fd, 0, SEEK_END);
  const off_t from = size > 4096 ? size - 4096 : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  const ssize_t n = size > 0 ? pread(fd, text.data(), text.size(), from) : 0;
  close(fd);
  if (n <= 0)
    return {};
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  if (text.empty())
    return {};
  size_t at = text.size();
  for (size_t lines = 0; lines < LOG_TAIL_LINES && at != std::string::npos && at > 0; ++lines)
    at = text.rfind('\n', at - 1);
  std::string tail = at == std::string::npos ? text : text.substr(at + 1);
  std::string out;
  for (size_t begin = 0; begin <= tail.size();) {
    size_t end = tail.find('\n', begin);
    if (end == std::string::npos)
      end = tail.size();
    out += "\n    " + tail.substr(begin, end - begin);
    begin = end + 1;
  }
  return out;
}

std::string seconds(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", std::chrono::duration<double>(d).count());
  return buf;
}

// How a server's wait status reads.
std::string how_it_ended(int status) {
  if (WIFEXITED(status))
    return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Whether `pid` has ended: no such process, or a zombie that its reaper has
// not yet collected (launchd's, or init's, which may be late).
bool gone(pid_t pid) {
  std::string err;
  std::optional<ProcessFacts> facts = process_facts(pid, &err);
  return err.empty() && (!facts || facts->ended);
}

}  // namespace

void trial_start(Findings& f, const std::vector<std::string>& argv, const std::string& folder,
                 const std::string& launcher_folder) {
  // The server outlives the launcher that starts it; as the reaper of what
  // the launcher leaves, this process gets its exit status.
  const bool reaper = adopt_orphans();
  const std::string log = join_path(launcher_folder, ".tolvane.log");
  std::string why;
  const nlohmann::json started = ask(argv, folder, "start", &why);
  if (started.is_null() || started.value("ok", false) != true)
    return f.fault("a trial start through the launcher failed: " + (started.is_null() ? why : error_of(started)),
                   Fix{"mend what it names, then check again", {}}, nullptr);
  if (!started.contains("pid") || !started["pid"].is_number_integer() || started.value("external", false))
    return f.fault("a trial start through the launcher named no server of its own: " + started.dump(),
                   Fix{"stop whatever answers on 127.0.0.1:" + std::to_string(HTTP_PORT) + ", then check again", {}},
                   nullptr);
  const pid_t pid = static_cast<pid_t>(started["pid"].get<long long>());
  const std::string via = started.contains("launched_via") && started["launched_via"].is_string()
                              ? started["launched_via"].get<std::string>()
                              : std::string("?");
  using clock = std::chrono::steady_clock;
  const auto begun = clock::now();
  bool listening = false, ended = false;
  int status = 0;
  while (clock::now() - begun < TRIAL_WAIT) {
    if (port_alive()) {
      listening = true;
      break;
    }
    if (reaper ? waitpid(pid, &status, WNOHANG) == pid : gone(pid)) {
      ended = true;
      break;
    }
    pause_for(std::chrono::milliseconds(20));
  }
  const std::string took = seconds(clock::now() - begun);
  // What listens must be the server's session, not a program that took the
  // port meanwhile; where the system does not tell, it is taken for the server's.
  std::optional<Listener> l = listening ? port_listener(HTTP_PORT) : std::nullopt;
  if (l && l->pid && getsid(l->pid) != pid)
    f.fault("a trial start ran the server (PID " + std::to_string(pid) + ", through " + via + "), but what listens " +
                "on 127.0.0.1:" + std::to_string(HTTP_PORT) + " is another program: " + listener_words(*l),
            Fix{"stop that program where it was started, then check again", {}}, nullptr);
  else if (listening)
    f.ok("a trial start ran the server (PID " + std::to_string(pid) + ", through " + via + "): it listened on " +
         "127.0.0.1:" + std::to_string(HTTP_PORT) + " after " + took);
  else if (ended)
    f.fault("a trial start ran the server (PID " + std::to_string(pid) + ", through " + via + "), which ended after " +
                took + " without listening on 127.0.0.1:" + std::to_string(HTTP_PORT) +
                (reaper ? " (" + how_it_ended(status) + ")" : "") + "; the last lines of " + log + ":" +
                log_tail(log),
            Fix{"mend the server: its output is in " + log, {}}, nullptr);
  else
    f.fault("a trial start ran the server (PID " + std::to_string(pid) + ", through " + via + "), which did not " +
                "listen on 127.0.0.1:" + std::to_string(HTTP_PORT) + " within " + seconds(TRIAL_WAIT) +
                "; the last lines of " + log + ":" + log_tail(log),
            Fix{"make the server listen on 127.0.0.1:" + std::to_string(HTTP_PORT) + "; its output is in " + log, {}},
            nullptr);
  const nlohmann::json stopped = ask(argv, folder, "stop", &why);
  if (stopped.is_null() || stopped.value("ok", false) != true)
    f.fault("the trial's stop through the launcher failed: " + (stopped.is_null() ? why : error_of(stopped)),
            Fix{"stop the server (PID " + std::to_string(pid) + ") yourself", {}}, nullptr);
  else if (listening)
    f.ok("the trial's stop ended it");
  // What was left to this process: the server and members of its session.
  if (reaper)
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace tolvane::install_host
