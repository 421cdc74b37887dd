#include "server/start.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/layout.h"
#include "server/leftovers.h"
#include "base/os_error.h"
#include "server/pid_file.h"
#include "server/probes.h"
#include "server/process_table.h"
#include "server/run_lock.h"
#include "server/spawn.h"

namespace tolvane {

namespace {

// A log over LOG_LIMIT becomes LOG_FILE.1, replacing an older one; failures
// leave it where it is.
void rotate_log() {
  struct stat st;
  if (stat(LOG_FILE.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > LOG_LIMIT)
    rename(LOG_FILE.c_str(), (LOG_FILE + ".1").c_str());
}

// The log, opened for appending without waiting on a FIFO; -1 with *err.
int open_log(std::string* err) {
  int fd = open(LOG_FILE.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    *err = os_error(LOG_FILE, errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *err = not_regular_error(LOG_FILE);
    return -1;
  }
  fcntl(fd, F_SETFL, O_APPEND);  // the server writes it as a plain file
  return fd;
}

// Ends a server that could not be recorded, before anything else sees it:
// it has only just begun.
void abandon(pid_t child, const std::string& pending) {
  kill(-child, SIGKILL);
  waitpid(child, nullptr, 0);
  unlink(pending.c_str());
}

// Records `child`, which has recorded itself in `pending`: its identity
// beside the PID file, then `pending` renamed over it. False with *err naming
// the file that could not be written.
bool record(pid_t child, const std::string& pending, std::string* err) {
  std::optional<ProcessFacts> facts = process_facts(child);
  if (!facts) {
    unlink(ID_FILE.c_str());  // the PID file's time is the test then
  } else if (!write_identity(child, facts->identity, err)) {
    return false;
  }
  return publish_pid(pending, err);
}

Reply start_server() {
  settle_leftovers();
  Recorded recorded = read_pid();
  if (recorded.error)
    return failed(os_error(PID_FILE, recorded.error));  // it may name a live server
  if (is_running(recorded))
    return Reply{{{"ok", boolean(true)},
                  {"running", boolean(true)},
                  {"pid", integer(*recorded.pid)},
                  {"already_running", boolean(true)}}};
  if (port_alive())
    return Reply{{{"ok", boolean(true)},
                  {"running", boolean(true)},
                  {"pid", null()},
                  {"already_running", boolean(true)},
                  {"external", boolean(true)}}};
  // An interpreter without its script would start, complain and end.
  struct stat st;
  if (SERVER_CMD.size() > 1 && stat(SERVER.c_str(), &st) != 0)
    return failed(os_error(SERVER, errno));

  rotate_log();
  std::string err;
  int log = open_log(&err);
  if (log < 0)
    return failed(std::move(err));
  const SelfRecord pending = {pending_pid_file(), PID_FILE};
  pid_t child = spawn_detached(SERVER_CMD, REPO, log, &pending, &err);
  close(log);
  if (child == 0)
    return failed(std::move(err));
  if (!record(child, pending.path, &err)) {
    abandon(child, pending.path);
    return failed(std::move(err));
  }
  return Reply{{{"ok", boolean(true)},
                {"running", boolean(true)},
                {"pid", integer(child)},
                {"launched_via", text(SERVER_CMD.front())}}};
}

}  // namespace

// Runs that overlap take turns: of several starts at once, one starts the
// server and the others find it recorded.
Reply start() { return run_locked(start_server); }

}  // namespace tolvane
