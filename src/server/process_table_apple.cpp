#include "server/process_table.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/event.h>
#include <sys/proc.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/os_error.h"

namespace tolvane {

// XNU keeps a process's start on the wall clock (p_starttime), fixed at fork
// and kept across exec, and hands it to anyone through sysctl, as ps reads
// it: unlike proc_pidinfo it does not refuse a process whose effective uid
// differs from ours (fill_user64_externproc, bsd/kern/kern_sysctl.c). Not yet
// run on a Mac.
namespace {

// True with *info; false with *error 0 when there is no such process, else the errno.
bool read_process(pid_t pid, kinfo_proc* info, int* error) {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  size_t size = sizeof *info;
  *error = 0;
  if (sysctl(name, 4, info, &size, nullptr, 0) != 0) {
    *error = errno;
    return false;
  }
  return size == sizeof *info;  // 0: no such process
}

// XNU's order at exit (bsd/kern/kern_exit.c): exit_with_reason sets P_LEXIT,
// shown as P_WEXIT (fill_user64_externproc); proc_prepareexit marks the
// process P_REF_DEAD, after which proc_find refuses it, so getsid, and kqueue
// watches answer ESRCH, while sysctl lists it still; proc_exit then closes its
// descriptors (fdt_invalidate), clears its session's leader, posts NOTE_EXIT,
// and last sets SZOMB. Only SZOMB says the descriptors are closed.
bool is_exiting(const kinfo_proc& info) {
  return info.kp_proc.p_stat == SZOMB || (info.kp_proc.p_flag & P_WEXIT) != 0;
}

bool has_ended(const kinfo_proc& info) { return info.kp_proc.p_stat == SZOMB; }

// The session of a process that getsid refuses, on its way out: its own id
// while it still leads it (EPROC_SLEADER, from SESS_LEADER in
// fill_user64_eproc, until proc_exit clears s_leader), else 0, not known.
pid_t leaving_session(const kinfo_proc& info) {
  return (info.kp_eproc.e_flag & EPROC_SLEADER) != 0 ? info.kp_proc.p_pid : 0;
}

// "SECONDS.MICROSECONDS" into buf; its end. Async-signal-safe.
char* write_start(const timeval& t, char* buf, char* stop) {
  char* at = std::to_chars(buf, stop, static_cast<long long>(t.tv_sec)).ptr;
  if (at < stop)
    *at++ = '.';
  return std::to_chars(at, stop, static_cast<long long>(t.tv_usec)).ptr;
}

std::string start_text(const timeval& t) {
  char buf[48];
  return std::string(buf, write_start(t, buf, buf + sizeof buf));
}

bool parse_start(std::string_view text, long long* seconds, long long* micros) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos)
    return false;
  auto a = std::from_chars(text.data(), text.data() + dot, *seconds);
  auto b = std::from_chars(text.data() + dot + 1, text.data() + text.size(), *micros);
  return a.ec == std::errc() && b.ec == std::errc();
}

}  // namespace

const char* const OWN_IDENTITY_SOURCE = "sysctl kern.proc.pid";

bool boot_part(std::string* part, std::string*) {
  part->clear();  // p_starttime is on the wall clock, which names the boot already
  return true;
}

int own_identity(const std::string& boot, char* buf, size_t size) {
  kinfo_proc info;
  int error = 0;
  if (!read_process(getpid(), &info, &error))
    return -(error ? error : ESRCH);
  if (boot.size() + 48 > size)
    return -ENAMETOOLONG;
  std::memcpy(buf, boot.data(), boot.size());
  return static_cast<int>(write_start(info.kp_proc.p_starttime, buf + boot.size(), buf + size) - buf);
}

std::optional<uid_t> process_owner(pid_t pid) {
  kinfo_proc info;
  int error = 0;
  if (!read_process(pid, &info, &error))
    return std::nullopt;
  return info.kp_eproc.e_ucred.cr_uid;
}

std::optional<ProcessFacts> process_facts(pid_t pid, std::string* err) {
  err->clear();
  kinfo_proc info;
  int error = 0;
  if (!read_process(pid, &info, &error)) {
    if (error)
      *err = os_error("sysctl kern.proc.pid." + std::to_string(pid), error);
    return std::nullopt;
  }
  pid_t session = getsid(pid);  // XNU's getsid asks no permission (bsd/kern/kern_prot.c)
  if (session < 0 && errno != ESRCH) {
    *err = os_error("getsid " + std::to_string(pid), errno);
    return std::nullopt;
  }
  if (session < 0) {
    // Refused: on its way out since the look, or gone. Looked at again, it
    // is the same process (the same start) on its way out, or not there.
    const timeval first = info.kp_proc.p_starttime;
    if (!read_process(pid, &info, &error)) {
      if (error)
        *err = os_error("sysctl kern.proc.pid." + std::to_string(pid), error);
      return std::nullopt;
    }
    if (!is_exiting(info) || info.kp_proc.p_starttime.tv_sec != first.tv_sec ||
        info.kp_proc.p_starttime.tv_usec != first.tv_usec)
      return std::nullopt;
    session = leaving_session(info);
  }
  using namespace std::chrono;
  const timeval& t = info.kp_proc.p_starttime;
  ProcessFacts facts;
  facts.started = WallTime(duration_cast<WallTime::duration>(seconds(t.tv_sec) + microseconds(t.tv_usec)));
  facts.exiting = is_exiting(info);
  facts.ended = has_ended(info);
  facts.group = info.kp_eproc.e_pgid;
  facts.session = session;
  facts.name = info.kp_proc.p_comm;
  facts.identity = start_text(t);
  return facts;
}

namespace {

// The process table, as sysctl kern.proc.all gives it (KERN_PROC_PGRP and
// `group`: one group's members), into *table; false with *err set. The size
// asked first may be short by the time the table is read (ENOMEM): then it
// is asked again. sysctl_prochandle walks the table with proc_iterate, which
// waits for a process in the middle of an exec (proc_transwait) and lists
// none still being forked: what it lists has one image and one start.
bool read_table(std::vector<kinfo_proc>* table, std::string* err, int command = KERN_PROC_ALL, pid_t group = 0) {
  int name[] = {CTL_KERN, KERN_PROC, command, static_cast<int>(group)};
  const std::string what = command == KERN_PROC_ALL ? "sysctl kern.proc.all" : "sysctl kern.proc.pgrp." + std::to_string(group);
  size_t size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (sysctl(name, 4, nullptr, &size, nullptr, 0) != 0) {
      *err = os_error(what, errno);
      return false;
    }
    table->resize(size / sizeof(kinfo_proc) + 16);  // room for some that start meanwhile
    size = table->size() * sizeof(kinfo_proc);
    if (sysctl(name, 4, table->data(), &size, nullptr, 0) == 0) {
      table->resize(size / sizeof(kinfo_proc));
      return true;
    }
    if (errno != ENOMEM)
      break;
  }
  *err = os_error(what, errno);
  return false;
}

// Whether `pid`, on its way out and of start `started`, has ended or gone
// by `until`; false with *err set when it cannot be looked at. The wait is
// the caller's whole bound, not a few milliseconds: between P_WEXIT and
// SZOMB a process tears down its whole address space (task_terminate_internal,
// then the last thread's proc_exit) and closes its descriptors, which may
// block (fdt_invalidate), and a large one takes seconds.
bool leaves_in_time(pid_t pid, const timeval& started, std::chrono::steady_clock::time_point until,
                    std::string* err) {
  auto step = std::chrono::microseconds(250);
  for (;;) {
    kinfo_proc info;
    int error = 0;
    if (!read_process(pid, &info, &error)) {
      if (error)
        *err = os_error("sysctl kern.proc.pid." + std::to_string(pid), error);
      return error == 0;
    }
    if (has_ended(info) || info.kp_proc.p_starttime.tv_sec != started.tv_sec ||
        info.kp_proc.p_starttime.tv_usec != started.tv_usec)
      return true;
    if (std::chrono::steady_clock::now() >= until) {
      *err = "PID " + std::to_string(pid) + " is on its way out, and its session cannot be told";
      return false;
    }
    const timespec pause = {0, static_cast<long>(std::chrono::nanoseconds(step).count())};
    nanosleep(&pause, nullptr);
    step = std::min(step * 2, std::chrono::microseconds(20000));
  }
}

}  // namespace

// XNU's sysctl has no working KERN_PROC_SESSION (sysdoproc knows PID, PGRP,
// TTY, UID and RUID only), so the whole table is read once and each process
// asked for its session. One on its way out, which getsid refuses, is placed
// by what the table tells: leading its session, or in a process group whose
// session is known (a group lies in one session), the session's own among
// them; failing that, it is waited for to end.
bool session_members(pid_t sid, std::vector<SessionMember>* members, std::string* err,
                     std::chrono::steady_clock::time_point until) {
  members->clear();
  std::vector<kinfo_proc> table;
  if (!read_table(&table, err))
    return false;
  std::vector<std::pair<pid_t, pid_t>> group_sessions;  // a group, and the session it lies in
  std::vector<const kinfo_proc*> leaving;
  auto add = [&](const kinfo_proc& info) {
    members->push_back({info.kp_eproc.e_pgid, start_text(info.kp_proc.p_starttime)});
  };
  for (kinfo_proc& info : table) {
    if (has_ended(info) || info.kp_proc.p_pid <= 1)
      continue;
    pid_t session = getsid(info.kp_proc.p_pid);
    if (session < 0 && errno != ESRCH) {
      *err = os_error("getsid " + std::to_string(info.kp_proc.p_pid), errno);
      return false;
    }
    bool leaves = is_exiting(info);
    if (session < 0) {
      // On its way out since the table was read, or gone: looked at again.
      std::string lookup;
      std::optional<ProcessFacts> now = process_facts(info.kp_proc.p_pid, &lookup);
      if (!lookup.empty()) {
        *err = std::move(lookup);
        return false;
      }
      if (!now || now->ended || now->identity != start_text(info.kp_proc.p_starttime))
        continue;
      info.kp_eproc.e_pgid = now->group;
      session = now->session;
      leaves = true;
    }
    if (session == 0 && leaves)
      leaving.push_back(&info);
    if (session == 0)
      continue;
    group_sessions.push_back({info.kp_eproc.e_pgid, session});
    if (session == sid)
      add(info);
  }
  for (const kinfo_proc* info : leaving) {
    const pid_t group = info->kp_eproc.e_pgid;
    pid_t session = group == sid ? sid : 0;
    for (const auto& [known, its] : group_sessions)
      if (known == group)
        session = its;
    if (session == 0 && group > 1)
      session = std::max<pid_t>(getsid(group), 0);  // the group's leader, where it still runs
    if (session == sid)
      add(*info);
    if (session == 0 && !leaves_in_time(info->kp_proc.p_pid, info->kp_proc.p_starttime, until, err))
      return false;
  }
  return true;
}

// XNU's kill(-group) is killpg1 (bsd/kern/kern_sig.c): pgrp_iterate
// (kern_proc.c) takes each member through proc_find, which refuses one past
// proc_prepareexit (P_REF_DEAD) and one still being forked (P_REF_NEW:
// forkproc puts it in the group before pinsertchild completes it), and its
// filter passes over zombies. With none signalled it answers EPERM, for
// Libc's kill asks for POSIX's answer (__kill(pid, sig, 1), sys/kill.c),
// though the group lives until its last member is reaped. So an EPERM is
// read against the group itself: members that all are on their way out or
// zombies leave nothing to signal, and the caller waits for them as for any
// member; one that runs refused it (another user's) and the refusal stands.
// A child still being forked is listed by neither, and its group seems
// empty: it is the session's, and a stop meets it in its wait and ends it
// with the SIGKILL after TERM_WAIT.
int signal_group(pid_t group, int sig, std::string* err) {
  if (kill(-group, sig) == 0)
    return 0;
  const int error = errno;
  if (error == EPERM) {
    std::vector<kinfo_proc> members;
    if (!read_table(&members, err, KERN_PROC_PGRP, group))
      return EIO;
    if (std::all_of(members.begin(), members.end(), [](const kinfo_proc& info) { return is_exiting(info); }))
      return 0;
  }
  if (error != ESRCH)
    *err = os_error("kill -" + std::to_string(group), error);
  return error;
}

// On the wall clock: a clock stepped back between the two starts makes the
// later one look earlier, and the comparison then says no.
bool began_no_earlier(std::string_view later, std::string_view earlier) {
  long long a = 0, b = 0, c = 0, d = 0;
  if (!parse_start(later, &a, &b) || !parse_start(earlier, &c, &d))
    return false;
  return a > c || (a == c && b >= d);
}

// Any process may be watched for its exit: filt_procattach
// (bsd/kern/kern_event.c) asks for the right to signal only with
// NOTE_EXITSTATUS, which is not asked for here. A kqueue polls readable once
// an event is ready (kqueue_select, the same file).
int watch_exit(pid_t pid) {
  int queue = kqueue();
  if (queue < 0)
    return -1;
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
    close(queue);
    return -1;
  }
  return queue;
}

WallTime file_written(const struct stat& st) {
  using namespace std::chrono;
  const timespec& t = st.st_mtimespec;
  return WallTime(duration_cast<WallTime::duration>(seconds(t.tv_sec) + nanoseconds(t.tv_nsec)));
}

}  // namespace tolvane
