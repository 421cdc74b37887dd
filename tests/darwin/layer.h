#pragma once
// What a test may ask of the Darwin layer beyond XNU's calls.

namespace tolvane::darwin {

/// Called, when set, after each KERN_PROC_ALL that asks only for the table's
/// size and before the caller reads it: a test grows the process table there,
/// as other processes starting meanwhile would.
extern void (*after_size_probe)();

}  // namespace tolvane::darwin
