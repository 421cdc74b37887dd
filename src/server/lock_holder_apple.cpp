#include "server/lock_holder.h"

namespace tolvane {

// XNU has no list of locks to read, as Linux's /proc/locks is: what has the
// file open is what lsof can tell.
std::string lock_holder(const std::string& path, const struct stat&) {
  return "held by another process; macOS does not say which (lsof " + path + " lists those that have it open)";
}

}  // namespace tolvane
