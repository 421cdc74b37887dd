#pragma once

#include <chrono>

namespace tolvane {

/// Whether `fd` polls readable (data, its end, or an event) within `limit`;
/// false at once for -1, and when poll fails.
bool wait_readable(int fd, std::chrono::milliseconds limit);

}  // namespace tolvane
