// The Darwin layer's rules, each as XNU has it, and the Apple process table
// above them where a rule matters to it: the order at exit, a table that
// grows while it is read, and the session query XNU lacks.
#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "darwin/darwin_kernel.h"
#undef getxattr
#include "darwin/layer.h"
#include "server/layout.h"
#include "server/process_table.h"
#include "support/harness.h"

extern "C" pid_t darwin_getsid(pid_t pid) noexcept;
extern "C" int darwin_kill(pid_t pid, int sig) noexcept;

namespace tolvane {
namespace {

using namespace tolvane::testing;

// The layer's kinfo_proc of `pid`; false when sysctl lists no such process.
bool listed(pid_t pid, kinfo_proc* info) {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  size_t size = sizeof *info;
  return sysctl(name, 4, info, &size, nullptr, 0) == 0 && size == sizeof *info;
}

// Whether a kqueue watch can be set on `pid`; -1 with errno, else the queue.
int watch(pid_t pid) {
  int queue = kqueue();
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
    const int e = errno;
    close(queue);
    errno = e;
    return -1;
  }
  return queue;
}

// The bound a look waits within for a member on its way out: 200 ms from now.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(200); }

std::string identity_of_self() {
  std::string err;
  std::optional<ProcessFacts> facts = process_facts(getpid(), &err);
  return facts ? facts->identity : "";
}

bool readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// A session leader that holds `mib` MiB of memory, so that its exit, which
// lets go of the memory before the descriptors, takes some milliseconds.
// Returns once the memory is held.
pid_t heavy_leader(size_t mib) {
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (mmap(nullptr, mib << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0) ==
        MAP_FAILED)
      _exit(1);
    ssize_t ignored = write(ready[1], "r", 1);
    (void)ignored;
    for (;;)
      pause();
  }
  close(ready[1]);
  char byte;
  ssize_t ignored = read(ready[0], &byte, 1);
  (void)ignored;
  close(ready[0]);
  return pid;
}

// Catches: a stand-in that lets a process on its way out be asked as a live
// one, or counts it ended before its descriptors close: XNU's getsid and
// EVFILT_PROC refuse it from proc_prepareexit on, sysctl lists it with P_WEXIT
// until SZOMB, and NOTE_EXIT is ready only once the descriptors are closed.
// The Apple process table then gives its facts, on its way out, not absent.
TEST(DarwinLayer, KeepsXnusOrderAtExit) {
  bool seen_leaving = false;
  for (int attempt = 0; attempt < 5 && !seen_leaving; ++attempt) {
    const pid_t pid = heavy_leader(1024);
    ASSERT_GT(pid, 0);
    kinfo_proc info;
    ASSERT_TRUE(wait_until([&] { return listed(pid, &info) && (info.kp_eproc.e_flag & EPROC_SLEADER); }));
    EXPECT_EQ(info.kp_proc.p_stat, SRUN);
    EXPECT_EQ(info.kp_proc.p_flag & P_WEXIT, 0);
    EXPECT_EQ(darwin_getsid(pid), pid);
    const int queue = watch(pid);
    ASSERT_GE(queue, 0) << std::strerror(errno);
    EXPECT_FALSE(readable(queue));
    kill(pid, SIGKILL);
    // On its way out: listed, refused by getsid and by a new watch, the old
    // watch not yet ready, and the Apple table says exiting, not ended.
    for (;;) {
      if (!listed(pid, &info))
        break;
      if (info.kp_proc.p_stat == SZOMB)
        break;
      if (!(info.kp_proc.p_flag & P_WEXIT))
        continue;
      errno = 0;
      const pid_t session = darwin_getsid(pid);
      const int refused = errno;
      const int second = watch(pid);
      const int watch_error = errno;
      std::string err;
      std::optional<ProcessFacts> facts = process_facts(pid, &err);
      kinfo_proc after;
      if (!listed(pid, &after) || after.kp_proc.p_stat == SZOMB)
        break;  // ended meanwhile: the look above may have straddled it
      seen_leaving = true;
      EXPECT_EQ(session, -1);
      EXPECT_EQ(refused, ESRCH);
      EXPECT_EQ(second, -1);
      EXPECT_EQ(watch_error, ESRCH);
      ASSERT_TRUE(facts) << err;
      EXPECT_TRUE(facts->exiting);
      EXPECT_FALSE(facts->ended);
      EXPECT_EQ(facts->session, pid);  // it leads its session until its descriptors are closed
      break;
    }
    ASSERT_TRUE(wait_until([&] { return listed(pid, &info) && info.kp_proc.p_stat == SZOMB; }));
    EXPECT_TRUE(readable(queue));  // NOTE_EXIT, no later than SZOMB
    EXPECT_EQ(info.kp_eproc.e_flag & EPROC_SLEADER, 0);
    EXPECT_EQ(darwin_getsid(pid), -1);
    EXPECT_EQ(::getsid(pid), pid);  // where Linux's own getsid still answers
    EXPECT_EQ(watch(pid), -1);
    std::string err;
    std::optional<ProcessFacts> facts = process_facts(pid, &err);
    ASSERT_TRUE(facts) << err;  // a zombie is listed, not absent
    EXPECT_TRUE(facts->ended);
    close(queue);
    waitpid(pid, nullptr, 0);
    EXPECT_FALSE(listed(pid, &info));
  }
  EXPECT_TRUE(seen_leaving) << "the exit was never caught between P_WEXIT and SZOMB";
}

// Processes started in after_size_probe: the table grows between the size
// asked and the read. By more than the room the reader adds, and by more than
// the machine's other processes end in that moment (a build beside the test
// ends dozens a second), so that the grown table cannot fit.
std::vector<pid_t> grown;
int growths_left = 0;
constexpr int GROWTH = 150;

void grow_table() {
  if (growths_left == 0)
    return;
  --growths_left;
  for (int i = 0; i < GROWTH; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      for (;;)
        pause();
    }
    if (pid < 0)  // never kept: a kill(-1) would reach every process
      return;
    grown.push_back(pid);
  }
}

void end_grown() {
  for (pid_t pid : grown) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  grown.clear();
}

// Catches: a table read once into a buffer sized before it grew (XNU answers
// ENOMEM with what fit), taken as whole, or asked again for ever.
TEST(DarwinLayer, ATableThatGrowsIsReadAgain) {
  SessionLeader leader;
  darwin::after_size_probe = grow_table;
  std::vector<SessionMember> members;
  std::string err;
  growths_left = 2;
  EXPECT_TRUE(session_members(leader.pid, &members, &err, soon())) << err;
  EXPECT_EQ(growths_left, 0);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].group, leader.pid);  // a leader leads its group
  growths_left = 1000;
  EXPECT_FALSE(session_members(leader.pid, &members, &err, soon()));
  EXPECT_EQ(err, std::string("sysctl kern.proc.all: ") + std::strerror(ENOMEM));
  darwin::after_size_probe = nullptr;
  growths_left = 0;
  end_grown();
}

// Catches: a stand-in richer than XNU, whose sysdoproc knows no session.
TEST(DarwinLayer, AnswersOnlyTheQueriesXnuKnows) {
  const struct {
    int command;
    int error;
  } CASES[] = {{KERN_PROC_PID, 0}, {KERN_PROC_PGRP, 0}, {KERN_PROC_ALL, 0}, {3 /* KERN_PROC_SESSION */, ENOTSUP}};
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.command);
    int name[] = {CTL_KERN, KERN_PROC, c.command, getpgrp()};
    size_t size = 0;
    const int answer = sysctl(name, 4, nullptr, &size, nullptr, 0);
    EXPECT_EQ(answer, c.error ? -1 : 0);
    if (answer != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
}

// Puts every failure the layer was asked for back to none.
struct FailuresCleared {
  ~FailuresCleared() {
    darwin::sysctl_pid_failure = darwin::getsid_failure = darwin::kqueue_failure =
        darwin::executable_path_failure = {};
    darwin::leaving_pid = darwin::wexit_pid = 0;
    darwin::executable_path = nullptr;
  }
};

// Catches: a call of XNU's that fails read as "no such process", or as a
// whole answer: each failure of sysctl, getsid and kqueue under the Apple
// process table is "cannot tell", with the call and the system's words.
TEST(DarwinLayer, AFailedCallIsCannotTell) {
  FailuresCleared cleared;
  SessionLeader leader;
  std::string err;
  const std::string EIO_WORDS = std::strerror(EIO);

  darwin::sysctl_pid_failure = {EIO};
  EXPECT_FALSE(process_facts(leader.pid, &err));
  EXPECT_EQ(err, "sysctl kern.proc.pid." + std::to_string(leader.pid) + ": " + EIO_WORDS);

  darwin::getsid_failure = {EIO};
  EXPECT_FALSE(process_facts(leader.pid, &err));
  EXPECT_EQ(err, "getsid " + std::to_string(leader.pid) + ": " + EIO_WORDS);

  // Refused by getsid, then looked at again: still running, so gone since
  // (no facts, no error); and that second look failing.
  darwin::getsid_failure = {ESRCH};
  EXPECT_FALSE(process_facts(leader.pid, &err));
  EXPECT_EQ(err, "");
  darwin::getsid_failure = {ESRCH};
  darwin::sysctl_pid_failure = {EIO, 1};
  EXPECT_FALSE(process_facts(leader.pid, &err));
  EXPECT_EQ(err, "sysctl kern.proc.pid." + std::to_string(leader.pid) + ": " + EIO_WORDS);

  std::vector<SessionMember> members;
  darwin::getsid_failure = {EIO};
  EXPECT_FALSE(session_members(leader.pid, &members, &err, soon()));
  EXPECT_NE(err.find(": " + EIO_WORDS), std::string::npos) << err;
  darwin::getsid_failure = {ESRCH, 0, true};
  darwin::sysctl_pid_failure = {EIO};
  EXPECT_FALSE(session_members(leader.pid, &members, &err, soon()));
  EXPECT_NE(err.find("sysctl kern.proc.pid."), std::string::npos) << err;
  darwin::getsid_failure = {};

  darwin::kqueue_failure = {EMFILE};
  EXPECT_EQ(watch_exit(leader.pid), -1);

  char buf[256];
  darwin::sysctl_pid_failure = {EIO};
  EXPECT_EQ(own_identity("", buf, sizeof buf), -EIO);
  EXPECT_EQ(own_identity("", buf, 10), -ENAMETOOLONG);
  EXPECT_FALSE(began_no_earlier("no start here", identity_of_self()));
}

// Catches: a start compared field by field, or by its microseconds alone, or
// read as a decimal fraction: an identity here is XNU's p_starttime written
// as SECONDS.MICROSECONDS, the microseconds unpadded. A worker begun in the
// second after its leader's, with fewer microseconds, began after it, and a
// session whose leader has ended keeps it as the server's.
TEST(DarwinLayer, AStartIsComparedAsOneInstant) {
  const struct {
    const char* later;
    const char* earlier;
    bool no_earlier;
  } CASES[] = {
      {"1700000001.100000", "1700000000.900000", true},   // the next second, fewer microseconds
      {"1700000000.900000", "1700000001.100000", false},  // the second before, more microseconds
      {"1700000001.0", "1700000000.999999", true},
      {"1700000000.40", "1700000000.5", true},  // 40 microseconds after 5, not .40 before .5
      {"1700000000.5", "1700000000.40", false},
      {"1700000000.7", "1700000000.7", true},
      {"1700000000.6", "1700000000.7", false},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(std::string(c.later) + " against " + c.earlier);
    EXPECT_EQ(began_no_earlier(c.later, c.earlier), c.no_earlier);
  }
  // This process's own identity, and one a second later with fewer microseconds.
  const std::string own = identity_of_self();
  const size_t dot = own.find('.');
  ASSERT_NE(dot, std::string::npos) << own;
  const std::string next_second = std::to_string(std::stoll(own.substr(0, dot)) + 1) + ".0";
  EXPECT_TRUE(began_no_earlier(next_second, own));
  EXPECT_FALSE(began_no_earlier(own, next_second));
}

// Catches: a member on its way out that cannot be placed in its session
// taken for none (it may hold the port still), or waited for without a bound.
TEST(DarwinLayer, AMemberOnItsWayOutIsPlacedOrWaitedFor) {
  FailuresCleared cleared;
  const pid_t leader = start_session_with_worker(true);
  ASSERT_GT(leader, 0);
  std::vector<SessionMember> members;
  std::string err;
  // The worker leads a group of its own, once its setpgid has run: then its group names it.
  ASSERT_TRUE(wait_until([&] {
    return session_members(leader, &members, &err, soon()) && members.size() == 2 && members[0].group != members[1].group;
  })) << err;
  const pid_t worker = members[0].group == leader ? members[1].group : members[0].group;

  // The leader on its way out, its group the session's: placed.
  darwin::leaving_pid = leader;
  ASSERT_TRUE(session_members(leader, &members, &err, soon())) << err;
  EXPECT_EQ(members.size(), 2u);
  // The worker, alone in its group: waited for, and with no end in the bound, cannot tell.
  darwin::leaving_pid = worker;
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(session_members(leader, &members, &err, soon()));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  EXPECT_EQ(err, "PID " + std::to_string(worker) + " is on its way out, and its session cannot be told");
  // And looked at again in vain: at once, and while it is waited for.
  darwin::sysctl_pid_failure = {EIO, 0, true, worker};
  EXPECT_FALSE(session_members(leader, &members, &err, soon()));
  EXPECT_NE(err.find("sysctl kern.proc.pid." + std::to_string(worker)), std::string::npos) << err;
  darwin::sysctl_pid_failure = {EIO, 2, true, worker};
  EXPECT_FALSE(session_members(leader, &members, &err, soon()));
  EXPECT_NE(err.find("sysctl kern.proc.pid." + std::to_string(worker)), std::string::npos) << err;
  darwin::sysctl_pid_failure = {};
  darwin::leaving_pid = 0;
  kill(-leader, SIGKILL);
  kill(-worker, SIGKILL);
  waitpid(leader, nullptr, 0);
}

// Catches: a member on its way out whose session cannot be told waited for a
// few milliseconds instead of the caller's bound: its exit, which tears down
// its address space first, can take seconds.
TEST(DarwinLayer, AMemberOnItsWayOutIsWaitedForWithinTheCallersBound) {
  FailuresCleared cleared;
  const pid_t leader = start_session_with_worker(true);
  ASSERT_GT(leader, 0);
  std::vector<SessionMember> members;
  std::string err;
  ASSERT_TRUE(wait_until([&] {
    return session_members(leader, &members, &err, soon()) && members.size() == 2 &&
           members[0].group != members[1].group;
  })) << err;
  const pid_t worker = members[0].group == leader ? members[1].group : members[0].group;
  darwin::leaving_pid = worker;
  // It ends 1.2 s from now, a zombie its leader does not reap.
  std::thread ender([worker] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    kill(worker, SIGKILL);
  });
  const auto begun = std::chrono::steady_clock::now();
  const bool read = session_members(leader, &members, &err, begun + std::chrono::seconds(10));
  const auto took = std::chrono::steady_clock::now() - begun;
  ender.join();
  EXPECT_TRUE(read) << err;
  EXPECT_EQ(members.size(), 1u);  // the leader: the worker ended
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::seconds(10));
  kill(-leader, SIGKILL);
  waitpid(leader, nullptr, 0);
}

// A child of this process in a group of its own, idling until killed: its pid.
pid_t group_leader_child() {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (;;)
      pause();
  }
  setpgid(pid, pid);
  return pid;
}

// Catches: a stand-in whose group signal answers as Linux's (0 while every
// member is on its way out), and an Apple signal_group that reads XNU's
// EPERM for such a group as a refusal. Both kinds XNU passes over, one past
// P_REF_DEAD and a zombie, and a group with none of either.
TEST(DarwinLayer, AGroupWhoseMembersAreAllLeavingHasNothingToSignal) {
  FailuresCleared cleared;
  enum Kind { RUNS, LEAVING, ZOMBIE };
  const struct {
    Kind kind;
    int kill_group;    // what the layer's kill(-group, 0) answers: 0 or the errno
    int signal_group;  // what signal_group answers
  } CASES[] = {{RUNS, 0, 0}, {LEAVING, EPERM, 0}, {ZOMBIE, EPERM, 0}};
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.kind);
    const pid_t pid = group_leader_child();
    ASSERT_GT(pid, 0);
    if (c.kind == LEAVING)
      darwin::leaving_pid = pid;
    if (c.kind == ZOMBIE) {
      kill(pid, SIGKILL);
      ASSERT_TRUE(wait_until([&] {
        kinfo_proc info;
        return listed(pid, &info) && info.kp_proc.p_stat == SZOMB;
      }));
    }
    errno = 0;
    const int answer = darwin_kill(-pid, 0);
    EXPECT_EQ(answer == 0 ? 0 : errno, c.kill_group);
    EXPECT_EQ(darwin_kill(pid, 0), 0);  // the process itself: proc_find, else pzfind
    std::string err;
    EXPECT_EQ(signal_group(pid, 0, &err), c.signal_group) << err;
    darwin::leaving_pid = 0;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    errno = 0;
    EXPECT_EQ(darwin_kill(-pid, 0), -1);  // reaped: no group
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(signal_group(pid, 0, &err), ESRCH);
  }
}

// Catches: another user's member taken for one on its way out (its group's
// EPERM is a refusal, with its words), and a stand-in that asks the right to
// signal of another user's process on its way out (XNU's kill finds it with
// pzfind and answers 0 without asking). Run as another user, against root's.
TEST(DarwinLayer, AnotherUsersMemberRefusesUnlessItIsLeaving) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to ask as another user about root's processes";
  FailuresCleared cleared;
  const pid_t runs = group_leader_child();
  const pid_t leaving = group_leader_child();
  ASSERT_GT(runs, 0);
  ASSERT_GT(leaving, 0);
  darwin::leaving_pid = leaving;
  const pid_t asker = fork();
  if (asker == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(10);
    std::string err;
    if (signal_group(runs, SIGTERM, &err) != EPERM)
      _exit(11);
    if (err != "kill -" + std::to_string(runs) + ": " + std::strerror(EPERM))
      _exit(12);
    if (darwin_kill(runs, 0) != -1 || errno != EPERM)
      _exit(13);
    if (darwin_kill(leaving, 0) != 0)
      _exit(14);
    if (signal_group(leaving, SIGTERM, &err) != 0)
      _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(asker, &status, 0), asker);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no other user; 11-12: the refusal; 13-14: kill of one process; 15: the leaving group";
  EXPECT_TRUE(child_alive(runs));  // refused, never signalled
  for (pid_t pid : {runs, leaving}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Catches: a stand-in that refuses a process from P_WEXIT on, where XNU's
// proc_find still finds it until proc_prepareexit ends with P_REF_DEAD (a
// crash report or a corpse made meanwhile): getsid, EVFILT_PROC and kill
// answer, and the Apple process table places it in its session, on its way
// out.
TEST(DarwinLayer, BeforePRefDeadAProcessOnItsWayOutStillAnswers) {
  FailuresCleared cleared;
  SessionLeader leader;
  darwin::wexit_pid = leader.pid;
  kinfo_proc info;
  ASSERT_TRUE(listed(leader.pid, &info));
  EXPECT_NE(info.kp_proc.p_flag & P_WEXIT, 0);
  EXPECT_EQ(info.kp_proc.p_stat, SRUN);
  EXPECT_EQ(darwin_getsid(leader.pid), leader.pid);
  const int queue = watch(leader.pid);
  EXPECT_GE(queue, 0) << std::strerror(errno);
  if (queue >= 0)
    close(queue);
  EXPECT_EQ(darwin_kill(-leader.pid, 0), 0);  // counted by killpg1: proc_find finds it
  std::string err;
  std::optional<ProcessFacts> facts = process_facts(leader.pid, &err);
  ASSERT_TRUE(facts) << err;
  EXPECT_TRUE(facts->exiting);
  EXPECT_FALSE(facts->ended);
  EXPECT_EQ(facts->session, leader.pid);
  std::vector<SessionMember> members;
  ASSERT_TRUE(session_members(leader.pid, &members, &err, soon())) << err;
  EXPECT_EQ(members.size(), 1u);
}

// Catches: a launcher folder taken from a path dyld could not give, or that
// does not resolve.
TEST(DarwinLayer, AnExecutablePathThatCannotBeHadIsAnError) {
  FailuresCleared cleared;
  std::string err;
  darwin::executable_path_failure = {ENAMETOOLONG};
  EXPECT_EQ(executable_folder(&err), "");
  EXPECT_EQ(err, std::string("_NSGetExecutablePath: ") + std::strerror(ENAMETOOLONG));
  darwin::executable_path = "/nowhere/at/all/tolvane-launcher";
  EXPECT_EQ(executable_folder(&err), "");
  EXPECT_EQ(err, std::string("/nowhere/at/all/tolvane-launcher: ") + std::strerror(ENOENT));
  darwin::executable_path = nullptr;
  EXPECT_NE(executable_folder(&err), "");
}

// Catches: the launcher's folder taken from _NSGetExecutablePath as dyld
// gives it, links and all (the path the launcher was started by, as a
// browser names it in its manifest): the folder is the one the launcher
// really lies in, whether a link names the launcher or a folder on the way.
TEST(DarwinLayer, TheLauncherFolderIsTheRealOneThroughALink) {
  FailuresCleared cleared;
  char made[] = "/tmp/tolvane-layer-XXXXXX";
  ASSERT_TRUE(mkdtemp(made));
  const std::string root = made;
  ASSERT_EQ(mkdir((root + "/real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/elsewhere").c_str(), 0755), 0);
  write_file(root + "/real/tolvane-launcher", "");
  ASSERT_EQ(symlink((root + "/real/tolvane-launcher").c_str(), (root + "/elsewhere/tolvane-launcher").c_str()), 0);
  ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/linked").c_str()), 0);
  char real_root[PATH_MAX];
  ASSERT_TRUE(realpath(root.c_str(), real_root));
  for (const std::string via : {"/elsewhere/tolvane-launcher", "/linked/tolvane-launcher", "/linked/../real/tolvane-launcher"}) {
    SCOPED_TRACE(via);
    const std::string path = root + via;
    darwin::executable_path = path.c_str();
    std::string err;
    EXPECT_EQ(executable_folder(&err), std::string(real_root) + "/real") << err;
    EXPECT_EQ(executable_file(&err), std::string(real_root) + "/real/tolvane-launcher") << err;
  }
  // A relative path, as a shell's "./tolvane-launcher" gives it: dyld puts
  // the working directory before it.
  char was[PATH_MAX];
  ASSERT_TRUE(getcwd(was, sizeof was));
  ASSERT_EQ(chdir((root + "/elsewhere").c_str()), 0);
  for (const char* via : {"./tolvane-launcher", "tolvane-launcher", "../linked/tolvane-launcher"}) {
    SCOPED_TRACE(via);
    darwin::executable_path = via;
    std::string err;
    EXPECT_EQ(executable_folder(&err), std::string(real_root) + "/real") << err;
  }
  ASSERT_EQ(chdir(was), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tolvane
