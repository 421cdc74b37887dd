#include "server/status.h"

#include "server/layout.h"
#include "server/leftovers.h"
#include "server/listener.h"
#include "server/pid_file.h"
#include "server/probes.h"
#include "server/session.h"
#include "server/trust.h"

namespace tolvane {

namespace {

Reply running(pid_t pid) {
  return Reply{{{"ok", boolean(true)}, {"running", boolean(true)}, {"pid", integer(pid)}}};
}

}  // namespace

Reply status() {
  // A record in a folder that others may write could have been moved aside
  // or put there by them: none is believed, and none is touched.
  if (std::string why = foreign_hand(HERE); !why.empty())
    return failed(std::move(why));
  Recorded recorded = read_pid();
  // Only a yes reports the recorded server, and only a no lets the port
  // decide the rest.
  Session session = look_at_session(recorded);
  if (session.verdict.answer == Answer::yes)
    return running(*recorded.pid);
  if (session.verdict.answer == Answer::cannot_tell)
    return failed(std::move(session.verdict.error));  // neither running nor not: no success
  if (!port_alive())
    return Reply{{{"ok", boolean(true)}, {"running", boolean(false)}, {"pid", null()}}};
  // A start whose server listens before its record is renamed into place: the
  // child's temporary record names it. Read before the record is read again,
  // so that a rename between the two looks leaves it in one or the other.
  pid_t pending = 0;
  Verdict verdict = pending_server(&pending);
  if (verdict.answer == Answer::yes)
    return running(pending);
  if (verdict.answer == Answer::cannot_tell)
    return failed(std::move(verdict.error));
  if (Recorded again = read_pid(); again.pid != recorded.pid || !again.error.empty()) {
    session = look_at_session(again);
    if (session.verdict.answer == Answer::yes)
      return running(*again.pid);
    if (session.verdict.answer == Answer::cannot_tell)
      return failed(std::move(session.verdict.error));
    recorded = std::move(again);
  }
  return Reply{{{"ok", boolean(true)},
                {"running", boolean(true)},
                {"pid", null()},
                {"external", boolean(true)},
                {"detail", text(external_detail(recorded, session))}}};
}

}  // namespace tolvane
