#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tolvane::install_host {

/// A running process of this user and the PATH in its environment.
struct RunningPath {
  pid_t pid = 0;
  std::string path;
};

/// The PATH that a running process of this user whose command name is
/// `name` was started with: what a browser of that name hands the hosts it
/// starts. Absent when none runs, or none's environment can be read.
/// Linux reads /proc (running_linux.cpp); macOS answers absent
/// (running_apple.cpp), where a browser from the Dock has launchd's PATH.
std::optional<RunningPath> running_path(std::string_view name);

/// The process that listens on TCP port `port` of 127.0.0.1 (or of every
/// address), as far as the system tells this user.
struct Listener {
  pid_t pid = 0;             // 0: not told (another user's process, whose descriptors cannot be read)
  std::string program;       // its command name; "" when not told
  std::optional<uid_t> uid;  // its user, where told
};

/// Who listens on `port`: Linux reads /proc/net/tcp and tcp6 (the user) and
/// the descriptors of /proc/PID/fd it may read (the process); macOS asks
/// lsof. Absent when nothing listens, or the system does not tell.
std::optional<Listener> port_listener(int port);

}  // namespace tolvane::install_host
