#include "tools/install_host/refuse.h"

#include <cstdio>
#include <cstdlib>

namespace tolvane::install_host {

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "install-host: %s\n", why.c_str());
  std::exit(REFUSED);
}

}  // namespace tolvane::install_host
