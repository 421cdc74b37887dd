#include "server/layout.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

#include "base/files.h"
#include "base/os_error.h"

namespace tolvane {

std::string executable_folder(std::string* err) {
  // The kernel's link names the executable itself, with every symbolic link on
  // the way already resolved.
  constexpr const char* SELF = "/proc/self/exe";
  char path[PATH_MAX];
  ssize_t n = readlink(SELF, path, sizeof path);
  if (n < 0) {
    *err = os_error(SELF, errno);
    return {};
  }
  if (static_cast<size_t>(n) == sizeof path) {
    *err = os_error(SELF, ENAMETOOLONG);
    return {};
  }
  return parent_folder(std::string_view(path, static_cast<size_t>(n)));
}

}  // namespace tolvane
