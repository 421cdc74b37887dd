#pragma once

#include <string>

namespace tolvane::install_host {

/// This user's home folder as a macOS browser finds it, in CoreFoundation's
/// order; "" where the browsers take $HOME as it is (Linux) or none is found.
/// One file per way (home_apple.cpp, home_posix.cpp).
std::string browser_home();

}  // namespace tolvane::install_host
