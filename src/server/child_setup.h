#pragma once

namespace tolvane {

// The system's half of a spawned child's set-up, between fork and exec: only
// async-signal-safe calls. One file per way (child_setup_linux.cpp,
// child_setup_posix.cpp); the build picks.

/// Puts every signal back at its default action and unblocks them all.
void reset_signals();

/// Closes every descriptor from 3 up but `keep`.
void close_others(int keep);

/// close_others the portable way, one close per possible descriptor.
void close_each_other(int keep);

}  // namespace tolvane
