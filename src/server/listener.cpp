#include "server/listener.h"

#include "base/user_name.h"
#include "server/process_table.h"
#include "server/trust.h"

namespace tolvane {

namespace {

// "user alice, uid 1001", or "uid 1001" for a user without a name, as the
// lock's holder is named.
std::string user_words(uid_t uid) {
  std::string name = user_name(uid);
  return name.rfind("uid ", 0) == 0 ? name : "user " + name + ", uid " + std::to_string(uid);
}

std::string port_words() { return "127.0.0.1:" + std::to_string(HTTP_PORT); }

}  // namespace

std::string listener_words(const Listener& listener) {
  const bool stranger = listener.uid && *listener.uid != launcher_user();
  if (!listener.pid) {
    if (!listener.uid)
      return {};
    const std::string name = user_name(*listener.uid);
    return "a process of " +
           (name.rfind("uid ", 0) == 0 ? name : "user " + name + " (uid " + std::to_string(*listener.uid) + ")");
  }
  std::string words = "PID " + std::to_string(listener.pid) + (stranger ? ", " + user_words(*listener.uid) : "");
  return listener.program.empty() ? words : listener.program + " (" + words + ")";
}

std::string external_detail(const Recorded& recorded, const Session& session) {
  const std::optional<Listener> listener = port_listener();
  const std::string words = listener ? listener_words(*listener) : std::string();
  bool left = session.session_ended;
  // A listener begun before the recorded server is no process of its session
  // that left it: another program took the port.
  if (left && listener && listener->pid) {
    std::string err;
    const std::optional<ProcessFacts> facts = process_facts(listener->pid, &err);
    if (facts && !began_no_earlier(facts->identity, recorded.identity))
      left = false;
  }
  if (left)
    return "the recorded server's session ended while " + port_words() + " still answers: a server that leaves "
           "its session cannot be stopped by the launcher" + (words.empty() ? "" : "; " + words + " listens there");
  return "another program listens on " + port_words() + (words.empty() ? "" : ": " + words);
}

std::string bound_detail() { return "another program has bound " + port_words() + " and does not listen on it"; }

}  // namespace tolvane
