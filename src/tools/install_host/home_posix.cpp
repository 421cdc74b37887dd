#include "tools/install_host/home.h"

namespace tolvane::install_host {

// Chromium on Linux takes $HOME.
std::string browser_home() { return {}; }

}  // namespace tolvane::install_host
