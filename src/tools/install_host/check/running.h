#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "server/listener.h"

namespace tolvane::install_host {

/// A running browser process of this user: the PATH in its environment and
/// the profile folder its command line names.
struct RunningPath {
  pid_t pid = 0;
  std::string path;
  std::string profile;    // its --user-data-dir (Chromium) or -profile (Firefox); "" for the default
  bool others = false;    // other processes of that name run with another PATH
  std::string home;       // the HOME in its environment; "" when it has none
  std::vector<std::string> python = {};  // the PYTHON* entries of its environment ("PYTHONPATH=/x"), which a Python it starts reads
};

/// The PATH that a running main process (not a renderer or content process)
/// of this user whose command name is `name` was started with: what a browser
/// of that name hands the hosts it starts. Among those started with the home
/// folder `home` (all, where none was), the one started with the profile
/// folder `profile` first ("" for the default profile), else the first found.
/// Absent when none runs, or none's environment can be read. Linux reads
/// /proc (running_linux.cpp); macOS answers absent (running_apple.cpp), where
/// a browser from the Dock has launchd's PATH.
std::optional<RunningPath> running_path(std::string_view name, const std::string& profile, const std::string& home);

/// The profile folders that this user's running main processes named `name`
/// were started with (--user-data-dir, or Firefox's -profile), each once, in
/// the order found; none on macOS, where another process's arguments are not
/// read.
std::vector<RunningPath> running_profiles(std::string_view name);

/// This user's running main processes named `name`, in the order found;
/// none on macOS, where another process's environment is not read.
std::vector<RunningPath> running_browsers(std::string_view name);

/// Who listens on `port` of 127.0.0.1: the launcher's port_listener
/// (server/listener.h) on Linux; on macOS, where that tells nothing, lsof's
/// answer. Absent when nothing listens, or the system does not tell.
std::optional<Listener> port_listener(int port);

/// Makes this process the reaper of the orphans that its children leave, so
/// that a detached server's exit status comes back to it: Linux's
/// PR_SET_CHILD_SUBREAPER. False where the system has no such call (macOS) or
/// it fails.
bool adopt_orphans();

}  // namespace tolvane::install_host
