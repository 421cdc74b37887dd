#pragma once

#include <string>
#include <vector>

#include "tools/install_host/findings.h"

namespace tolvane::install_host {

/// A status run of the launcher as the browser of the target's kind makes it:
/// `argv` (the launcher's path first), in the folder `folder` of the path as
/// written, stdin open, the first whole frame the answer; what the extension
/// would get is reported to `f` and becomes its prediction. A reply that the
/// port is another program's is a fault. True when the launcher answered that
/// no server runs and the port is free.
bool run_launcher(Findings& f, const std::vector<std::string>& argv, const std::string& folder);

}  // namespace tolvane::install_host
