#pragma once

namespace tolvane {

/// Settles the temporary PID files that runs which died mid-start left behind,
/// for a start or stop that holds the lock: one that names a server still
/// running becomes the PID file when that names none, so that a stop can end
/// it; every other one is removed. Failures are ignored.
void settle_leftovers();

}  // namespace tolvane
