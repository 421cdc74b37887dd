#pragma once

#include <chrono>

namespace tolvane {

/// Whether `fd` polls readable (data, its end, or an event) within `limit`;
/// false at once for -1, and when poll fails.
bool wait_readable(int fd, std::chrono::milliseconds limit);

/// Sleeps for `span`, whatever signals interrupt it.
void pause_for(std::chrono::microseconds span);

}  // namespace tolvane
