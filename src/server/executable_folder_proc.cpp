#include "server/layout.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

#include "base/files.h"
#include "base/os_error.h"

namespace tolvane {

std::string executable_file(std::string* err) {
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
  return std::string(path, static_cast<size_t>(n));
}

std::string executable_folder(std::string* err) {
  const std::string file = executable_file(err);
  return file.empty() ? file : parent_folder(file);
}

}  // namespace tolvane
