#include "tools/install_host/home.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace tolvane::install_host {

// Chromium's folders on macOS come from NSHomeDirectory, that is
// CoreFoundation's home: CFFIXED_USER_HOME unless the process is setuid or
// setgid, then the user database, then $HOME (_CFCopyHomeDirURLForUser in the
// open-source CoreFoundation's CFPlatform.c). Not yet run on a Mac.
std::string browser_home() {
  if (!issetugid())
    if (const char* fixed = std::getenv("CFFIXED_USER_HOME"); fixed && *fixed == '/')
      return fixed;
  if (const passwd* entry = getpwuid(geteuid()); entry && entry->pw_dir && *entry->pw_dir == '/')
    return entry->pw_dir;
  const char* home = std::getenv("HOME");
  return home && *home == '/' ? home : "";
}

}  // namespace tolvane::install_host
