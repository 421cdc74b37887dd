#pragma once

#include <string>

namespace tolvane::install_host {

/// This user's home folder from the user database (getpwuid), as a macOS
/// browser finds it; "" where the browsers take $HOME instead (Linux) or the
/// database has none. One file per way (home_apple.cpp, home_posix.cpp).
std::string database_home();

}  // namespace tolvane::install_host
