#include "base/user_name.h"

#include <pwd.h>

namespace tolvane {

// A Mac's users are in Directory Services, which getpwuid asks.
std::string user_name(uid_t uid) {
  if (const passwd* entry = getpwuid(uid); entry && entry->pw_name && *entry->pw_name)
    return entry->pw_name;
  return "uid " + std::to_string(uid);
}

}  // namespace tolvane
