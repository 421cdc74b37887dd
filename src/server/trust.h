#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace tolvane {

/// The launcher's user (its effective user), whose files alone it believes,
/// writes through and runs: asked of the system once per run.
uid_t launcher_user();

/// Whether the group `gid` is the private group of the launcher's user, as
/// Debian's OpenSSH allows one: named as the user, with no member but the user
/// (none by /etc/group's list, none by /etc/passwd's primary groups). Read from
/// /etc/group and /etc/passwd (the name services a static C library cannot
/// reach; a group found nowhere there is no private group); false when they
/// cannot be read.
bool is_private_group(gid_t gid);

/// The folders already judged in one run, so that none is judged twice; made
/// afresh for each run, never kept across runs.
struct Judged {
  std::vector<std::string> folders;  // judged as folders on the way
  std::vector<std::string> ends;     // judged as the very path asked about
};

/// Why the file or folder at `path` (absolute) is not this user's alone to
/// change: "" when every folder from / down to it, and it itself, belongs to
/// the effective user or to root and may be written by no one else (a group
/// write is allowed where the group is the user's private one), a sticky
/// folder on the way passing only for an entry of the user's or root's own;
/// a link on the way or at the end is judged as itself (its owner) and then
/// its target the same way. Else the path, the reason and the command that
/// mends it ("/x/host is writable by others (chmod go-w /x/host)"), or the
/// path and the system's words when it cannot be looked at. The path itself
/// is never let off for a sticky bit: names looked up in it are to be
/// trusted even when absent. One fstatat a level; folders in `judged` are
/// not looked at again, and what passes is added to it.
std::string foreign_hand(const std::string& path, Judged& judged);
/// foreign_hand with a Judged of its own.
std::string foreign_hand(const std::string& path);

/// The paths whose owners and modes decide what start runs with `server_cmd`
/// from the launcher folder `here` and the project root `repo`: both folders,
/// the program (but a bare word found on PATH, judged by the caller once it is
/// found), and the script.
std::vector<std::string> launch_paths(const std::vector<std::string>& server_cmd, const std::string& here,
                                      const std::string& repo);

/// foreign_hand for the first of launch_paths that another user could have
/// changed, then, when the program is the project's .venv interpreter, what
/// Python reads of that .venv: its pyvenv.cfg, the `home` that names, and
/// every lib/python*/site-packages with each entry in it; "" when none.
std::string foreign_launch(const std::vector<std::string>& server_cmd, const std::string& here,
                           const std::string& repo, Judged& judged);
/// foreign_launch with a Judged of its own.
std::string foreign_launch(const std::vector<std::string>& server_cmd, const std::string& here,
                           const std::string& repo);

/// The refusal of `path`, a file of the launcher's own that belongs to `owner`,
/// another user: "/x/host/.tolvane.log belongs to another user (uid 1001):
/// remove it (rm /x/host/.tolvane.log)".
std::string owned_by_another(const std::string& path, uid_t owner);

}  // namespace tolvane
