#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace tolvane {

/// A moment on the wall clock, as file times and process start times are kept.
using WallTime = std::chrono::system_clock::time_point;

/// What the process table says of one process.
struct ProcessFacts {
  WallTime started;      // when it began, on the wall clock
  bool exiting = false;  // on its way out, or a zombie: it runs no more of its program
  bool ended = false;    // its descriptors are closed (a zombie): it holds no file, socket or lock
  pid_t group = 0;       // its process group
  pid_t session = 0;     // its session; 0 for one on its way out whose session the system no longer tells
  std::string name;      // its command name, as its last exec set it (or as it renamed itself)
  std::string identity;  // fixed for its whole life; no later process of the same id has it
};

/// The facts of process `pid`. Absent with *err empty when there is no such
/// process; absent with *err set (what failed and the system's words) when
/// the system cannot tell.
std::optional<ProcessFacts> process_facts(pid_t pid, std::string* err);

/// The effective user of process `pid`, asked apart from its facts since only
/// a refused signal needs it; absent when there is no such process or the
/// system cannot tell.
std::optional<uid_t> process_owner(pid_t pid);

/// One process of a session, as session_members lists it.
struct SessionMember {
  pid_t group = 0;
  std::string identity;
};

/// Every process of session `sid` that has not ended, those on their way out
/// among them (they may hold the port still), into *members; a process on its
/// way out that the system places in no session is waited for to end, until
/// `until`. False with *err set when the table cannot be read whole, or such
/// a process is still there at `until`.
bool session_members(pid_t sid, std::vector<SessionMember>* members, std::string* err,
                     std::chrono::steady_clock::time_point until);

/// `sig` to process group `group` (above 1): 0 once sent, or when every
/// member is on its way out or a zombie and none is left to signal; ESRCH
/// when there is no such group; else the errno, with *err set to what failed.
int signal_group(pid_t group, int sig, std::string* err);

/// Whether a process of identity `later` began no earlier than one of
/// identity `earlier`, in the same boot; false when they cannot be compared.
bool began_no_earlier(std::string_view later, std::string_view earlier);

/// The part of every identity that this boot fixes (Linux: the boot id), to be
/// read before a child is started and handed to own_identity; false with *err
/// set when it cannot be read.
bool boot_part(std::string* part, std::string* err);

/// The calling process's identity, as process_facts gives it, written into
/// `buf` after `boot` with only async-signal-safe calls, for a child before its
/// exec: the length written, or minus the errno when it cannot be read.
int own_identity(const std::string& boot, char* buf, size_t size);

/// The name own_identity's failure is reported under ("/proc/self/stat").
extern const char* const OWN_IDENTITY_SOURCE;

/// A descriptor that polls readable when process `pid` exits (a pidfd on
/// Linux, a kqueue on macOS), for wait_readable; opened before the process is
/// proven to be the one wanted, so that the proof covers what it watches; -1
/// when the system offers none, or no such process is left.
int watch_exit(pid_t pid);

/// When the file that `st` describes was last modified.
WallTime file_written(const struct stat& st);

}  // namespace tolvane
