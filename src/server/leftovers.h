#pragma once

#include <string>

namespace tolvane {

/// Settles the temporary records that runs which died mid-start left
/// behind, for a start or stop that holds the lock. One that names a server of
/// ours becomes the run's record when that names none, and is ended as stop
/// ends a server when another one is on record; one that is provably not ours
/// is removed. False with *err set, every file kept and nothing signalled
/// beyond what was proven, when a file or a probe cannot tell, or a rename or
/// an end fails.
bool settle_leftovers(std::string* err);

}  // namespace tolvane
