#include "tools/install_host/check/quarantine.h"

#include <cerrno>
#include <sys/xattr.h>

#include "base/os_error.h"

namespace tolvane::install_host {

std::optional<std::string> quarantine_of(const std::string& path, std::string* err) {
  err->clear();
  const std::string name = std::string("user.") + QUARANTINE;
  char value[256];
  const ssize_t n = getxattr(path.c_str(), name.c_str(), value, sizeof value);
  if (n >= 0)
    return std::string(value, static_cast<size_t>(n));
  if (errno == ENODATA || errno == ENOTSUP)
    return std::nullopt;
  if (errno == ERANGE)
    return std::string();
  *err = os_error(path, errno);
  return std::nullopt;
}

}  // namespace tolvane::install_host
