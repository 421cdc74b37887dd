#include "server/stop.h"

#include <unistd.h>

#include "server/layout.h"
#include "server/leftovers.h"
#include "server/listener.h"
#include "base/os_error.h"
#include "server/probes.h"
#include "server/session.h"
#include "server/run_lock.h"
#include "server/trust.h"

namespace tolvane {

namespace {

Reply stop_server() {
  std::string err;
  Recorded recorded;
  Answer answer;
  Proof proof;
  const bool read = read_settled_record(&recorded, &answer, &err, &proof);
  if (!read || answer != Answer::yes || recorded.identity.empty()) {
    if (proof.watch >= 0)
      close(proof.watch);  // no signal follows
  }
  if (!read)
    return failed(std::move(err));
  if (answer == Answer::no) {
    // A record copied here with its folder is the original folder's: left
    // for it, as its server is.
    if (!recorded.elsewhere)
      clear_pid();
    // The fixed error is what extensions match; the detail says what
    // answers, since it need be no tolvane.
    if (port_alive())
      return Reply{{{"ok", boolean(false)},
                    {"running", boolean(true)},
                    {"external", boolean(true)},
                    {"error", text(NOT_OURS)},
                    {"detail", text(external_detail(recorded, proof.session))}}};
    return Reply{{{"ok", boolean(true)}, {"running", boolean(false)}}};
  }
  const pid_t pid = *recorded.pid;
  // The time rule tells a status what may be the server; it is never proof
  // enough for a signal.
  if (recorded.identity.empty())
    return Reply{{{"ok", boolean(false)},
                  {"error", text("PID " + std::to_string(pid) + " is not known to be the server: no identity was "
                                 "recorded for it (" + ID_FILE + "); if it is the server, end it yourself and remove " +
                                 PID_FILE)},
                  {"pid", integer(pid)}}};
  if (!end_server(recorded, std::move(proof), &err))
    return Reply{{{"ok", boolean(false)}, {"error", text(std::move(err))}, {"pid", integer(pid)}}};
  clear_pid();
  return Reply{{{"ok", boolean(true)}, {"running", boolean(false)}, {"stopped_pid", integer(pid)}}};
}

}  // namespace

// Takes turns with starts, so that no start records a server between this
// run's reading of the PID file and its removal.
// The folder is judged first, as start judges it: in one that others may
// write, the record could be theirs or moved aside by them, so nothing is
// signalled or removed, and the refusal says how to mend the folder.
Reply stop() {
  if (std::string why = foreign_hand(HERE); !why.empty())
    return failed(std::move(why));
  return run_locked(stop_server);
}

}  // namespace tolvane
