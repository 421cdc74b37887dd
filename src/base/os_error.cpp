#include "base/os_error.h"

#include <cstring>

namespace tolvane {

std::string os_error(std::string_view what, int code) {
  return std::string(what) + ": " + std::strerror(code);
}

std::string not_regular_error(std::string_view path) { return std::string(path) + ": Not a regular file"; }

}  // namespace tolvane
