/*
 * Finds the running executable on macOS by asking the loader for its path and then resolving that.
 */
#include "server/layout.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mach-o/dyld.h>

#include "base/files.h"
#include "base/os_error.h"

namespace tolvane {

std::string executable_file(std::string* err) {
  char raw[PATH_MAX];
  uint32_t size = sizeof raw;
  if (_NSGetExecutablePath(raw, &size) != 0) {
    *err = os_error("_NSGetExecutablePath", ENAMETOOLONG);
    return {};
  }
  char resolved[PATH_MAX];
  // The loader's path may pass through symbolic links; resolving them makes executable_folder the
  // real file's folder, not a link's.
  if (!realpath(raw, resolved)) {
    *err = os_error(raw, errno);
    return {};
  }
  return resolved;
}

std::string executable_folder(std::string* err) {
  const std::string file = executable_file(err);
  return file.empty() ? file : parent_folder(file);
}

}  // namespace tolvane
