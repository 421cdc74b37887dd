#include "tools/install_host/check/quarantine.h"

#include <cerrno>
#include <cstdint>
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#else
// The cross-build's headers lack it; the prototype is XNU's bsd/sys/xattr.h.
extern "C" ssize_t getxattr(const char* path, const char* name, void* value, size_t size, uint32_t position,
                            int options);
#endif

#include "base/os_error.h"

namespace tolvane::install_host {

// XNU's getxattr takes a position and options beyond Linux's four
// arguments (bsd/sys/xattr.h); ENOATTR is its word for an absent attribute.
std::optional<std::string> quarantine_of(const std::string& path, std::string* err) {
  err->clear();
  char value[256];
  const ssize_t n = getxattr(path.c_str(), QUARANTINE, value, sizeof value, 0, 0);
  if (n >= 0)
    return std::string(value, static_cast<size_t>(n));
  if (errno == ENOATTR || errno == ENOTSUP)
    return std::nullopt;
  if (errno == ERANGE)
    return std::string();  // longer than any Gatekeeper writes, but there
  *err = os_error(path, errno);
  return std::nullopt;
}

}  // namespace tolvane::install_host
