#include "base/version.h"

#include <cstdio>
#include <cstring>

namespace tolvane {

std::string_view version() { return TOLVANE_VERSION; }

bool asks_version(int argc, char** argv) { return argc >= 2 && std::strcmp(argv[1], "--version") == 0; }

bool print_version(std::string_view name) {
  return std::printf("%.*s %s\n", static_cast<int>(name.size()), name.data(), TOLVANE_VERSION) > 0 &&
         std::fflush(stdout) == 0;
}

}  // namespace tolvane
