#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

/// The local server's port on 127.0.0.1.
constexpr int HTTP_PORT = 9124;

// The run's paths: constants fixed at start-up by set_layout, named in upper
// case for that, and empty before it.

/// The launcher folder: the absolute folder of the running executable.
extern const std::string& HERE;
/// The project root: the launcher folder's parent, the server's working directory.
extern const std::string& REPO;
/// The PID file, `.tolvane.pid` in the launcher folder.
extern const std::string& PID_FILE;
/// The identity file, `.tolvane.id` in the launcher folder: what tells the
/// recorded server from a later process that took over its id.
extern const std::string& ID_FILE;
/// The lock file, `.tolvane.lock` in the launcher folder, that start and stop
/// hold while they run.
extern const std::string& LOCK_FILE;
/// The server's log file, `.tolvane.log` in the launcher folder.
extern const std::string& LOG_FILE;
/// The server script, `server.py` in the launcher folder (the server itself
/// is SERVER_CMD).
extern const std::string& SERVER;
/// The server command, the program to run first: empty until plan_server.
extern const std::vector<std::string>& SERVER_CMD;

/// The absolute, link-free path of the running executable (the launcher file);
/// empty, with *err set to the failing call and the system's words, when the
/// system cannot tell.
std::string executable_file(std::string* err);

/// The folder of executable_file; empty, with *err set, when it is.
std::string executable_folder(std::string* err);

/// Sets the run's paths from the launcher folder `here`. Called once at
/// start-up, before any command runs.
void set_layout(std::string here);

/// Sets SERVER_CMD from the files beside the launcher (two stats), once: only
/// start needs it, so no other command pays for it.
void plan_server();

}  // namespace tolvane
