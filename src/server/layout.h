#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

/// The local server's port on 127.0.0.1.
constexpr int HTTP_PORT = 9124;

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
/// The server script, `server.py` in the launcher folder.
extern const std::string& SERVER;
/// The server command, the program to run first: empty until fix_launch_plan.
extern const std::vector<std::string>& SERVER_CMD;

/// `base` joined with `name` by the path separator.
std::string join_path(std::string_view base, std::string_view name);

/// The folder part of an absolute path: "/a/b" gives "/a", "/a" gives "/".
std::string parent_folder(std::string_view path);

/// The absolute, link-free folder of the running executable; empty, with *err
/// set to the failing call and the system's words, when the system cannot tell.
std::string executable_folder(std::string* err);

/// Fixes the run's locations from the launcher folder `here`. Called once at
/// start-up, before any command runs.
void fix_layout(std::string here);

/// Works out SERVER_CMD from the files beside the launcher (two stats),
/// once: only start needs it, so no other command pays for it.
void fix_launch_plan();

}  // namespace tolvane
