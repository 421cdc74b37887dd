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

}  // namespace tolvane::install_host
