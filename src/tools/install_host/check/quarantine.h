#pragma once

#include <optional>
#include <string>

namespace tolvane::install_host {

/// The name of macOS's quarantine attribute, as `xattr` takes it.
constexpr const char* QUARANTINE = "com.apple.quarantine";

/// The quarantine attribute of the file at `path` (links followed): its value
/// when the file carries it; absent with *err empty when it does not (or its
/// file system keeps no attributes), absent with *err set when it cannot be
/// read. macOS reads QUARANTINE itself (quarantine_apple.cpp); Linux the same
/// name in its user namespace, where a copy from a Mac keeps it (rsync -X)
/// and where the tests set it (quarantine_linux.cpp).
std::optional<std::string> quarantine_of(const std::string& path, std::string* err);

}  // namespace tolvane::install_host
