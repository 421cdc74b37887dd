#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

/// The packaged server executable's name, in the launcher folder.
constexpr std::string_view BIN_NAME = "tolvane-server";
/// The server script's name, in the launcher folder.
constexpr std::string_view SCRIPT_NAME = "server.py";

/// The virtual environment's interpreter of the project root `repo`: `repo`
/// joined with .venv, bin and python.
std::string venv_py_of(std::string_view repo);

/// The server command: the packaged server executable `binary` when it exists;
/// else the virtual environment's interpreter `venv_py` with the script `server`;
/// else the bare word `python3`, found on the search path when run, with the
/// script. Nothing is tested beyond existence, and nothing is run.
std::vector<std::string> plan_server_cmd(const std::string& binary, const std::string& venv_py,
                                         const std::string& server);

/// The server command for the launcher folder `here` with the project root
/// its parent: plan_server_cmd of the files beside it.
std::vector<std::string> server_cmd_in(std::string_view here);

}  // namespace tolvane
