#pragma once

#include <string>
#include <vector>

#include "tools/install_host/findings.h"

namespace tolvane::install_host {

/// Which server command start would pick in the launcher folder `folder`,
/// and whether its program can run: found on the PATH that the browser hands
/// on (on a Mac launchd's, on Linux a running browser's of this user, else
/// this shell's), not refused as another's to change, an executable file.
void check_server(Findings& f, const std::string& folder);

/// Every path of those that decide what start runs in the launcher folder
/// `folder` that another user could change, which start would refuse: each
/// reason with its fix, all at once; none when start would run it.
std::vector<std::pair<std::string, Fix>> start_refusals(const std::string& folder);

/// The fix for foreign_hand's finding `why` (trust.h): its chmod or chown
/// command, the path quoted; in words where it names none.
Fix trust_fix(const std::string& why);

/// What start cannot judge but the browser or the server will use, as
/// warnings (a fault for the launcher file): the launcher file `launcher`
/// itself, every entry of the project root above `folder` (at most
/// WALK_LIMIT of them) that another user owns or others may write, with one
/// command that mends them all, the PATH folders that others may write, and
/// PYTHON* variables in the environment the browser hands on.
void check_hands(Findings& f, const std::string& launcher, const std::string& folder);

/// How many entries of the project root check_hands looks at.
constexpr size_t WALK_LIMIT = 10000;

/// A note naming who holds the port that the launcher finds taken by a
/// program it did not start, as far as the system tells: a start would
/// answer external, and the extension reach that one.
void note_listener(Findings& f);

}  // namespace tolvane::install_host
