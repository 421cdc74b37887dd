#pragma once

#include <string>

namespace tolvane::install_host {

/// The exit statuses: done or wired; some browser checked is not wired; refused.
constexpr int OK = 0, FAULTS = 1, REFUSED = 2;

/// Says why on stderr and exits with REFUSED.
[[noreturn]] void refuse(const std::string& why);

}  // namespace tolvane::install_host
