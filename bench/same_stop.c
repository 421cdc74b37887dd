/* The stop floor that keeps stop's promises, in the fewest calls: reads one
 * frame; takes the lock; lists the folder for a dead start's leftovers;
 * believes the PID file and the identity file only when they are the user's
 * own; opens a pidfd, then proves the server by its stat (so that what the
 * pidfd watches is what was proven), sends SIGTERM to its group and sleeps in
 * poll until the kernel wakes it at the leader's exit; looks at the leader
 * again (a reaped one's id may be a new process's); then walks /proc once,
 * asking each process's session with getsid, to prove no member is left;
 * removes the record (only the user's own files) and replies. Static; Linux. */
#include <poll.h>

#include "same_promise.h"

/* Whether any process but a zombie is left in session `sid`. */
static int session_has_members(long sid) {
  int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return 1;
  _Alignas(struct dirent64) char entries[4096];
  int left = 0;
  long n;
  while (!left && (n = syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0)
    for (long at = 0; at < n;) {
      const struct dirent64 *entry = (const struct dirent64 *)(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
        continue;
      long pid = strtol(entry->d_name, NULL, 10);
      if (getsid((pid_t)pid) != sid)
        continue;
      char path[64];
      struct stat_facts facts;
      snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      if (read_stat_facts(path, &facts) && facts.state != 'Z' && facts.state != 'X')
        left = 1;
    }
  close(fd);
  return left;
}

int main(void) {
  char here[4096];
  if (!begin_run(here, sizeof here))
    return 1;
  char pid_file[PATH_IN(here)], id_file[PATH_IN(here)], digits[258], identity[258], boot[80];
  snprintf(pid_file, sizeof pid_file, "%s/.tolvane.pid", here);
  snprintf(id_file, sizeof id_file, "%s/.tolvane.id", here);
  int lock = KEPT(LOCK) ? take_lock(here) : -2;
  if (lock == -1 || (KEPT(LEFTOVERS) && !no_leftovers(here)) || read_record(pid_file, digits, sizeof digits) < 0 ||
      read_record(id_file, identity, sizeof identity) < 0 || (KEPT(PROOF) && !read_boot(boot, sizeof boot)))
    return 1;
  long pid = strtol(digits, NULL, 10);
  const char *recorded = identity_for(identity, pid);
  if (pid <= 1 || !recorded)
    return 1;
  int watch = (int)syscall(SYS_pidfd_open, pid, 0);
  if (watch < 0 || (KEPT(PROOF) && !proven(pid, recorded, boot)) || kill((pid_t)-pid, SIGTERM) != 0)
    return 1;
  struct pollfd p = {watch, POLLIN, 0};
  while (poll(&p, 1, 5000) < 0 && errno == EINTR) {
  }
  /* The leader looked at again: once reaped, its id may be another process's,
   * which the walk alone would take for a member if it made a session of it. */
  char leader[64];
  struct stat_facts facts;
  snprintf(leader, sizeof leader, "/proc/%ld/stat", pid);
  if (read_stat_facts(leader, &facts) && facts.state != 'Z' && facts.state != 'X')
    return 1;  /* the floor is measured on a server that ends at SIGTERM */
  if (KEPT(WALK) && session_has_members(pid))
    return 1;  /* the floor is measured on a server that ends at SIGTERM */
  close(watch);
  remove_own(pid_file);
  remove_own(id_file);
  if (lock >= 0)
    close(lock);

  char reply[128];
  snprintf(reply, sizeof reply, "{\"ok\": true, \"running\": false, \"stopped_pid\": %ld}", pid);
  return write_frame(reply);
}
