#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tools/install_host/findings.h"

namespace tolvane::install_host {

/// How long a trial start waits for its server to listen: as long as an
/// extension that polls status after a start would reasonably wait.
constexpr auto TRIAL_WAIT = std::chrono::seconds(15);

/// A trial start, for a launcher that answered that no server runs and the
/// port is free: a start through the launcher at `argv` as the browser runs
/// it in `folder`, a wait of up to TRIAL_WAIT for the server to listen on the
/// port, then a stop. Reported to `f`: the time it took to listen; or, when it
/// ended first, its exit status (where this system hands it back) and the last
/// lines of the log in `launcher_folder`; or that it never listened; and a
/// start or stop that fails. Any of those is a fault.
void trial_start(Findings& f, const std::vector<std::string>& argv, const std::string& folder,
                 const std::string& launcher_folder);

}  // namespace tolvane::install_host
