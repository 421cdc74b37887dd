#include "tools/install_host/home.h"

#include <pwd.h>
#include <unistd.h>

namespace tolvane::install_host {

// Chromium's folders on macOS come from NSHomeDirectory, which reads the user
// database and ignores $HOME. Not yet run on a Mac.
std::string database_home() {
  const passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir && *entry->pw_dir == '/' ? entry->pw_dir : "";
}

}  // namespace tolvane::install_host
