#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tolvane {

/// The launcher's user (its effective user), whose files alone it believes,
/// writes through and runs: asked of the system once per run.
uid_t launcher_user();

/// Why the file or folder at `path` is not this user's alone to change: "" when
/// it belongs to the effective user or to root and neither its group nor
/// others may write it (a link: the link belongs to one of them, and so does
/// its target, by the same rule); else the path, the reason and the command
/// that mends it ("/x/host is writable by others (chmod go-w /x/host)"), or
/// the path and the system's words when it cannot be looked at. A sticky
/// folder that others may write is refused as any other.
std::string foreign_hand(const std::string& path);

/// The paths whose owners and modes decide what start runs with `server_cmd`
/// from the launcher folder `here` and the project root `repo`: both folders,
/// the program (but a bare word found on PATH, which is the system's), its
/// folders up to the project root, and the script.
std::vector<std::string> launch_paths(const std::vector<std::string>& server_cmd, const std::string& here,
                                      const std::string& repo);

/// foreign_hand for the first of launch_paths that another user could have
/// changed; "" when none.
std::string foreign_launch(const std::vector<std::string>& server_cmd, const std::string& here,
                           const std::string& repo);

/// The refusal of `path`, a file of the launcher's own that belongs to `owner`,
/// another user: "/x/host/.tolvane.log belongs to another user (uid 1001):
/// remove it (rm /x/host/.tolvane.log)".
std::string owned_by_another(const std::string& path, uid_t owner);

}  // namespace tolvane
