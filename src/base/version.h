#pragma once

#include <string_view>

namespace tolvane {

/// The version the tree was built at (scripts/version), such as "0.1.0".
std::string_view version();

/// Whether argv[1] asks a tool for its version: exactly "--version", which no
/// browser passes (Chromium passes the origin, Firefox the manifest's path).
bool asks_version(int argc, char** argv);

/// Prints "NAME VERSION" on standard output; false when it cannot be written.
bool print_version(std::string_view name);

}  // namespace tolvane
