/* What the same-promise floors share: each step a command's promises need
 * (docs/protocol.md), in the fewest system calls Linux allows, so that a
 * floor does what its command promises and no more. Header-only and inline,
 * as floor_frame.h. Linux alone: the record's identity and the walk read /proc. */
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "floor_frame.h"

/* Paths are made as long as they need: a floor's stack is the pages it
 * touches, and each one more is a page fault. */
#define PATH_IN(here) (strlen(here) + 32)

/* A promise left out, to weigh it (tolvane-bench --prices): a floor built
 * with LEAVE_OUT set to one of these skips that step and keeps every other. */
#define LOCK 1         /* the lock: runs that overlap take turns */
#define LEFTOVERS 2    /* the listing for a dead start's leftovers */
#define PROOF 3        /* the proof of the recorded server: its stat, the boot id, the null signal */
#define SELF_RECORD 4  /* start: the child records itself before its exec */
#define WALK 5         /* stop: the walk that proves no member of the session left */
#ifndef LEAVE_OUT
#define LEAVE_OUT 0
#endif
#define KEPT(promise) (LEAVE_OUT != (promise))

/* The launcher's user: one look for the whole run. */
static uid_t self_uid;

/* A run's beginning, as the launcher's: SIGPIPE ignored (a browser gone
 * before the reply costs a failed write), the frame read, the user asked
 * once, the launcher folder into `here`; 0 when no frame came or the folder
 * cannot be had. */
/* Every folder from / down to the link-free `path`, and it itself: the
 * user's or root's, and writable by no one else (a sticky folder on the way
 * passes), one lstat a level, as every command of the launcher judges its
 * folder. */
static inline int judged_from_root(const char *path) {
  char prefix[strlen(path) + 1];
  struct stat st;
  for (size_t at = 1;; ++at) {
    if (path[at] != '/' && path[at] != '\0')
      continue;
    memcpy(prefix, path, at);
    prefix[at] = '\0';
    if (lstat(prefix, &st) != 0 || (st.st_uid != self_uid && st.st_uid != 0))
      return 0;
    const int last = path[at] == '\0';
    if ((st.st_mode & 022) && (last || !(st.st_mode & S_ISVTX)))
      return 0;
    if (last)
      return 1;
  }
}

static inline int begin_run(char *here, size_t size) {
  signal(SIGPIPE, SIG_IGN);
  if (!read_frame())
    return 0;
  self_uid = geteuid();
  return own_folder(here, size - 64) && judged_from_root(here);
}

/* A file of the user's (or root's) own that no one else may write: what may
 * be believed or taken as the lock. */
static inline int is_own(const struct stat *st) {
  return S_ISREG(st->st_mode) && (st->st_uid == self_uid || st->st_uid == 0) && !(st->st_mode & 022);
}

/* The lock beside the launcher, taken without waiting: a regular file of the
 * user's own, never followed through a link, never waited on as a FIFO. Its
 * descriptor, or -1. */
static inline int take_lock(const char *here) {
  char path[strlen(here) + 16];
  snprintf(path, sizeof path, "%s/.tolvane.lock", here);
  int fd = open(path, O_RDONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != self_uid || flock(fd, LOCK_EX | LOCK_NB) != 0)
    return -1;
  return fd;
}

/* The launcher folder listed for a dead start's leftovers (.tolvane.pid.N,
 * .tolvane.id.N); 1 when there are none, 0 when there are (a floor settles
 * nothing) or the folder cannot be read. */
static inline int no_leftovers(const char *here) {
  int fd = open(here, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  _Alignas(struct dirent64) char entries[4096];
  int none = 1;
  long n;
  while ((n = syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0)
    for (long at = 0; at < n;) {
      const struct dirent64 *entry = (const struct dirent64 *)(entries + at);
      at += entry->d_reclen;
      if (strncmp(entry->d_name, ".tolvane.pid.", 13) == 0 || strncmp(entry->d_name, ".tolvane.id.", 12) == 0)
        none = 0;
    }
  close(fd);
  return n == 0 && none;
}

/* A record's text (the PID file, the identity file), believed only when it is
 * the user's own regular file of at most 256 bytes, read without waiting and
 * without following a link: its length, or -1 (absent, or not believed). */
static inline ssize_t read_record(const char *path, char *text, size_t size) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat st;
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && is_own(&st) && st.st_size <= 256 && (size_t)st.st_size < size)
    n = read(fd, text, size - 1);
  close(fd);
  if (n <= 0)
    return -1;
  text[n] = '\0';
  return n;
}

/* The boot's part of every identity, "BOOT-ID:", into `boot`; 0 when it
 * cannot be read. */
static inline int read_boot(char *boot, size_t size) {
  char text[64];
  ssize_t n = read_small("/proc/sys/kernel/random/boot_id", text, sizeof text);
  if (n <= 1)
    return 0;
  text[n - 1] = '\0';  /* the newline */
  snprintf(boot, size, "%s:", text);
  return 1;
}

/* What /proc/PID/stat (or self) tells: the state, the session and the start
 * in clock ticks since boot; 0 when it cannot be read. The name may hold any
 * byte, so the fields are counted from its last ')'. */
struct stat_facts {
  char state;
  char name[20];  /* up to 15 bytes, as the kernel keeps it */
  long pid, session;
  unsigned long long ticks;
};

static inline int read_stat_facts(const char *path, struct stat_facts *facts) {
  char text[1024];
  if (read_small(path, text, sizeof text) < 0)
    return 0;
  facts->pid = strtol(text, NULL, 10);
  char *open_paren = strchr(text, '(');
  char *p = strrchr(text, ')');
  if (!open_paren || !p || p[1] != ' ' || p - open_paren - 1 >= (long)sizeof facts->name)
    return 0;
  memcpy(facts->name, open_paren + 1, (size_t)(p - open_paren - 1));
  facts->name[p - open_paren - 1] = '\0';
  p += 2;
  facts->state = *p;
  for (int field = 3; field < 22; ++field) {
    p = strchr(p, ' ');
    if (!p)
      return 0;
    ++p;
    if (field == 5)
      facts->session = strtol(p, NULL, 10);
  }
  facts->ticks = strtoull(p, NULL, 10);
  return 1;
}

/* Whether `pid` is the server that recorded `identity` ("BOOT-ID:TICKS"): it
 * has not ended, leads its own session, is that very process, and may be
 * signalled (the null signal: the proof's last rule). */
static inline int proven(long pid, const char *identity, const char *boot) {
  char path[64], own[128];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  struct stat_facts facts;
  if (!read_stat_facts(path, &facts) || facts.state == 'Z' || facts.state == 'X' || facts.session != pid)
    return 0;
  snprintf(own, sizeof own, "%s%llu", boot, facts.ticks);
  return strcmp(own, identity) == 0 && kill((pid_t)pid, 0) == 0;
}

/* The identity file's identity for `pid` ("PID IDENTITY"), or NULL. */
static inline const char *identity_for(char *text, long pid) {
  char *space = strchr(text, ' ');
  if (!space || strtol(text, NULL, 10) != pid)
    return NULL;
  return space + 1;
}

/* Removes the user's own file at `path`, and no one else's. */
static inline void remove_own(const char *path) {
  struct stat st;
  if (lstat(path, &st) == 0 && st.st_uid == self_uid)
    unlink(path);
}
