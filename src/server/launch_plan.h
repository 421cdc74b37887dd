#pragma once

#include <string>
#include <vector>

namespace tolvane {

/// Whether `path` names an existing entry, following symbolic links (a link to
/// nothing does not exist).
bool path_exists(const std::string& path);

/// The server command: the packaged server executable `binary` when it exists;
/// else the virtual environment's interpreter `venv_py` with the script `server`;
/// else the bare word `python3`, found on the search path when run, with the
/// script. Nothing is tested beyond existence, and nothing is run.
std::vector<std::string> plan_server_cmd(const std::string& binary, const std::string& venv_py,
                                         const std::string& server);

}  // namespace tolvane
