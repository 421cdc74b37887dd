#include "tools/install_host/running.h"

namespace tolvane::install_host {

// A browser opened from the Dock or Finder has launchd's PATH, which --check
// takes on a Mac; another process's environment (sysctl KERN_PROCARGS2) is
// not read.
std::optional<RunningPath> running_path(std::string_view) { return std::nullopt; }

}  // namespace tolvane::install_host
