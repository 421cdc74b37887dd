#include "server/start.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/layout.h"
#include "server/leftovers.h"
#include "server/listener.h"
#include "base/os_error.h"
#include "server/pid_file.h"
#include "server/probes.h"
#include "server/process_table.h"
#include "server/run_lock.h"
#include "server/spawn.h"
#include "server/trust.h"

namespace tolvane {

namespace {

// The log, first moved to LOG_FILE.1 when it is over LOG_LIMIT (replacing an
// older one; a failure leaves it where it is), then opened for appending
// without waiting on a FIFO; -1 with *err. Anything but a regular file in its place (a folder, a FIFO with or without
// a reader, a device) is refused with one text. It is the user's own: a link
// in its place must be, and so must the file it reaches (made OWN_MODE,
// whatever the umask, and closed to others when it was not); another user's is refused, so that no output is
// written through it, and is never moved. A link is never moved either: its
// target is the user's to keep, and the server goes on appending to it.
int open_log(std::string* err) {
  struct stat link;
  if (lstat(LOG_FILE.c_str(), &link) == 0) {
    if (link.st_uid != launcher_user()) {
      *err = owned_by_another(LOG_FILE, link.st_uid);
      return -1;
    }
    if (S_ISREG(link.st_mode) && link.st_size > LOG_LIMIT)
      rename(LOG_FILE.c_str(), (LOG_FILE + ".1").c_str());
  }
  int fd = open(LOG_FILE.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, OWN_MODE);
  if (fd < 0) {
    const int error = errno;
    struct stat st;
    if (stat(LOG_FILE.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      *err = not_regular_error(LOG_FILE);
    else
      *err = os_error(LOG_FILE, error);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *err = not_regular_error(LOG_FILE);
    return -1;
  }
  if (st.st_uid != launcher_user()) {
    close(fd);
    *err = owned_by_another(LOG_FILE, st.st_uid);
    return -1;
  }
  // What the server writes is for the user's eyes: closed to others whatever
  // the umask made it, or an older start left it.
  if (!own_alone(fd, st, LOG_FILE, err)) {
    close(fd);
    return -1;
  }
  if (fcntl(fd, F_SETFL, O_APPEND) != 0) {  // the server writes it as a plain file
    *err = os_error(LOG_FILE, errno);
    close(fd);
    return -1;
  }
  return fd;
}

// What this run has judged, so that no folder is judged twice in it.
Judged judged;

Reply start_server() {
  std::string err;
  Recorded recorded;
  Answer answer;
  if (!read_settled_record(&recorded, &answer, &err))
    return failed(std::move(err));
  if (answer == Answer::yes)
    return Reply{{{"ok", boolean(true)},
                  {"running", boolean(true)},
                  {"pid", integer(*recorded.pid)},
                  {"already_running", boolean(true)}}};
  // A port bound but not listening is no free port: the server's own bind
  // would fail, and whatever listens there later is not the server.
  const bool alive = port_alive();
  const Verdict held = alive ? Verdict{Answer::yes, {}} : port_held();
  if (held.answer == Answer::cannot_tell)
    return failed(held.error);
  if (held.answer == Answer::yes)
    return Reply{{{"ok", boolean(true)},
                  {"running", boolean(true)},
                  {"pid", null()},
                  {"already_running", boolean(true)},
                  {"external", boolean(true)},
                  {"detail", text(alive ? external_detail(recorded, look_at_session(recorded)) : bound_detail())}}};
  plan_server();
  // An interpreter without its script would start, complain and end.
  struct stat st;
  if (SERVER_CMD.size() > 1 && stat(SERVER.c_str(), &st) != 0)
    return failed(os_error(SERVER, errno));
  // Nothing another user could have changed is run, as this user or as root.
  // A bare word is found on PATH once, here, and what is judged is what runs:
  // a folder earlier on PATH cannot offer another one in between.
  std::vector<std::string> command = SERVER_CMD;
  if (command.front().find('/') == std::string::npos) {
    command.front() = find_program(command.front(), getenv("PATH"), REPO, &err);
    if (command.front().empty())
      return failed(std::move(err));
  }
  if (std::string why = foreign_launch(command, HERE, REPO, judged); !why.empty())
    return failed(std::move(why));

  SelfRecord record = {pending_id_file(getpid()), pending_pid_file(getpid()), {}, ID_FILE, PID_FILE, {}};
  if (!boot_part(&record.boot, &err))
    return failed(std::move(err));
  Place place;
  if (!this_place(&place, &err))
    return failed(std::move(err));
  record.place = place_text(place);
  int log = open_log(&err);
  if (log < 0)
    return failed(std::move(err));
  pid_t child = spawn_detached(command, REPO, log, &record, &err);
  close(log);
  if (child == 0)
    return failed(std::move(err));
  if (!publish_pid(record.pid_path, record.id_path, &err)) {
    // Ended before anything else sees it: it has only just begun.
    end_child(child, &record);
    return failed(std::move(err));
  }
  return Reply{{{"ok", boolean(true)},
                {"running", boolean(true)},
                {"pid", integer(child)},
                {"launched_via", text(SERVER_CMD.front())}}};
}

}  // namespace

// Runs that overlap take turns: of several starts at once, one starts the
// server and the others find it recorded. The launcher folder is judged
// first, as status and stop judge it, and then the launcher file itself,
// which the browser runs the next time.
Reply start() {
  judged = {};
  if (std::string why = foreign_hand(HERE, judged); !why.empty())
    return failed(std::move(why));
  std::string err;
  const std::string self = executable_file(&err);
  if (self.empty())
    return failed(std::move(err));
  if (std::string why = foreign_hand(self, judged); !why.empty())
    return failed(std::move(why));
  return run_locked(start_server);
}

}  // namespace tolvane
