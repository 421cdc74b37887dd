/* The start floor that keeps start's promises, in the fewest calls: reads one
 * frame; takes the lock; lists the folder for a dead start's leftovers; finds
 * no record (neither file) and nothing on the port; finds the server (the
 * launch plan's look, through a link); judges every folder from / down to
 * the launcher folder, the launcher file and the server as the user's own
 * and written by no one else; reads the boot id; opens the log as the user's own regular file,
 * without waiting on a FIFO; sets SIGCHLD to its default. Its vfork child
 * leads a new session, puts every ignored signal back and unblocks them all,
 * takes its streams, enters the project root, records its identity and then
 * its PID, each in a new file, before its exec (the exec error comes back
 * through the memory they share), and closes all else. The parent then looks
 * once at the child (an exec, not a death), renames the two files into place,
 * releases the lock and replies. Static; Linux. */

#include "same_promise.h"

static int is_trusted(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && (st.st_uid == self_uid || st.st_uid == 0) && !(st.st_mode & 022);
}

/* The signals ignored now, from the SigIgn line of /proc/self/status (glibc's
 * own 32 and 33 among them). */
static unsigned long long ignored_signals(void) {
  char text[4096];
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
  if (fd >= 0)
    close(fd);
  if (n <= 0)
    return ~0ULL;
  text[n] = '\0';
  const char *line = strstr(text, "\nSigIgn:");
  return line ? strtoull(line + 8, NULL, 16) : ~0ULL;
}

static int write_new(const char *path, const char *text, size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return 0;
  int whole = write(fd, text, size) == (ssize_t)size;
  return close(fd) == 0 && whole;
}

int main(void) {
  char here[4096];
  if (!begin_run(here, sizeof here))
    return 1;
  char root[PATH_IN(here)], server[PATH_IN(here)], pid_file[PATH_IN(here)], id_file[PATH_IN(here)],
      pending_pid[PATH_IN(here) + 16], pending_id[PATH_IN(here) + 16], log_file[PATH_IN(here)], boot[80], text[258];
  snprintf(root, sizeof root, "%s", here);
  *strrchr(root, '/') = '\0';
  snprintf(server, sizeof server, "%s/tolvane-server", here);
  snprintf(pid_file, sizeof pid_file, "%s/.tolvane.pid", here);
  snprintf(id_file, sizeof id_file, "%s/.tolvane.id", here);
  snprintf(pending_pid, sizeof pending_pid, "%s.%d", pid_file, (int)getpid());
  snprintf(pending_id, sizeof pending_id, "%s.%d", id_file, (int)getpid());
  snprintf(log_file, sizeof log_file, "%s/.tolvane.log", here);

  int lock = KEPT(LOCK) ? take_lock(here) : -2;
  if (lock == -1 || (KEPT(LEFTOVERS) && !no_leftovers(here)) || read_record(pid_file, text, sizeof text) >= 0 ||
      read_record(id_file, text, sizeof text) >= 0 || !port_refused())
    return 1;
  struct stat plan;  /* the launch plan: the server, followed through a link */
  /* The project root and the launcher folder were judged from / by begin_run;
   * the launcher file and the server remain, one look each. */
  struct stat self;
  if (stat(server, &plan) != 0 || stat("/proc/self/exe", &self) != 0 || (self.st_mode & 022) ||
      (self.st_uid != self_uid && self.st_uid != 0) || !is_trusted(server) ||
      (KEPT(SELF_RECORD) && !read_boot(boot, sizeof boot)))
    return 1;
  struct stat st;
  if (lstat(log_file, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != self_uid))
    return 1;
  int log = open(log_file, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (log < 0 || fstat(log, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != self_uid ||
      fcntl(log, F_SETFL, O_APPEND) != 0)
    return 1;
  signal(SIGCHLD, SIG_DFL);  /* ours to reap, whatever the browser left */

  static volatile int child_error;
  pid_t pid = vfork();
  if (pid == 0) {
    if (setsid() < 0) {
      child_error = errno;
      _exit(127);
    }
    const unsigned long long ignored = ignored_signals();
    unsigned char action[64] = {0};  /* the kernel's struct sigaction: SIG_DFL */
    for (int sig = 1; sig <= 64; ++sig)
      if (ignored >> (sig - 1) & 1)
        syscall(SYS_rt_sigaction, sig, action, NULL, 8);
    unsigned char none[8] = {0};
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, none, NULL, 8);
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || close(null) != 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0 ||
        chdir(root) != 0) {
      child_error = errno;
      _exit(127);
    }
    struct stat_facts self;
    char record[160];
    if (KEPT(SELF_RECORD) && !read_stat_facts("/proc/self/stat", &self)) {
      child_error = EIO;
      _exit(127);
    }
    if (KEPT(SELF_RECORD)) {
      int digits = snprintf(record, sizeof record, "%ld", self.pid);
      int size = snprintf(record + digits, sizeof record - (size_t)digits, " %s%llu", boot, self.ticks) + digits;
      if (!write_new(pending_id, record, (size_t)size)) {
        child_error = errno;
        _exit(127);
      }
      if (!write_new(pending_pid, record, (size_t)digits)) {
        child_error = errno;
        unlink(pending_id);
        _exit(127);
      }
    }
    syscall(SYS_close_range, 3, ~0U, 0);
    char *argv[] = {server, NULL};
    execv(server, argv);
    child_error = errno;
    unlink(pending_pid);
    unlink(pending_id);
    _exit(127);
  }
  if (pid < 0 || child_error != 0)
    return 1;
  /* An exec, not a death before it: a zombie bears the server's name. */
  char path[64];
  struct stat_facts facts;
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  if (!read_stat_facts(path, &facts) || (facts.state == 'Z' && strcmp(facts.name, "tolvane-server") != 0))
    return 1;
  close(log);
  if (KEPT(SELF_RECORD) && (rename(pending_id, id_file) != 0 || rename(pending_pid, pid_file) != 0))
    return 1;
  if (!KEPT(SELF_RECORD)) {  /* the bare floor's record: the PID alone, written after the exec */
    char digits[16];
    int count = snprintf(digits, sizeof digits, "%d", (int)pid);
    if (!write_new(pending_pid, digits, (size_t)count) || rename(pending_pid, pid_file) != 0)
      return 1;
  }
  if (lock >= 0)
    close(lock);

  char reply[strlen(server) + 96];
  snprintf(reply, sizeof reply, "{\"ok\": true, \"running\": true, \"pid\": %d, \"launched_via\": \"%s\"}", (int)pid,
           server);
  return write_frame(reply);
}
