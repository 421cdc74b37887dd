#include "server/trust.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/os_error.h"
#include "server/layout.h"
#include "server/root_refusal.h"

namespace tolvane {

namespace {

// As OpenSSH's StrictModes and sudo judge their files: the effective user's
// or root's, and writable by no one else.
std::string judge(const std::string& path, const struct stat& st) {
  const uid_t me = launcher_user();
  if (me == 0 && st.st_uid != 0)
    return run_as_owner(path, st.st_uid);  // never told to take their files
  if (st.st_uid != me && st.st_uid != 0)
    return path + " belongs to another user (uid " + std::to_string(st.st_uid) + "), who could change what runs (chown " +
           std::to_string(me) + " " + path + ")";
  if (S_ISLNK(st.st_mode))
    return {};
  const bool group = (st.st_mode & S_IWGRP) != 0, others = (st.st_mode & S_IWOTH) != 0;
  if (!group && !others)
    return {};
  const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  return path + (sticky ? " is a sticky folder writable by " : " is writable by ") +
         (group && others ? "its group and others" : group ? "its group" : "others") + " (chmod go-w " + path + ")";
}

}  // namespace

uid_t launcher_user() {
  static const uid_t me = geteuid();
  return me;
}

std::string foreign_hand(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return os_error(path, errno);
  if (std::string why = judge(path, st); !why.empty() || !S_ISLNK(st.st_mode))
    return why;
  char target[PATH_MAX];
  if (!realpath(path.c_str(), target) || stat(target, &st) != 0)
    return os_error(path, errno);
  if (std::string why = judge(target, st); !why.empty())
    return why;
  const std::string folder = parent_folder(target);
  if (stat(folder.c_str(), &st) != 0)
    return os_error(folder, errno);
  return judge(folder, st);
}

std::vector<std::string> launch_paths(const std::vector<std::string>& server_cmd, const std::string& here,
                                      const std::string& repo) {
  std::vector<std::string> paths = {repo, here};
  if (server_cmd.empty())
    return paths;
  const std::string& program = server_cmd.front();
  if (program.find('/') != std::string::npos) {
    // The folders between the project root and the program (.venv, .venv/bin).
    std::vector<std::string> folders;
    for (std::string at = parent_folder(program); at.size() > repo.size() && at.compare(0, repo.size(), repo) == 0;
         at = parent_folder(at))
      if (at != here)
        folders.insert(folders.begin(), at);
    paths.insert(paths.end(), folders.begin(), folders.end());
    paths.push_back(program);
  }
  for (size_t i = 1; i < server_cmd.size(); ++i)
    paths.push_back(server_cmd[i]);
  return paths;
}

std::string foreign_launch(const std::vector<std::string>& server_cmd, const std::string& here,
                           const std::string& repo) {
  for (const std::string& path : launch_paths(server_cmd, here, repo))
    if (std::string why = foreign_hand(path); !why.empty())
      return why;
  return {};
}

std::string owned_by_another(const std::string& path, uid_t owner) {
  if (launcher_user() == 0)
    return run_as_owner(path, owner);  // never told to remove their files
  return path + " belongs to another user (uid " + std::to_string(owner) + "): remove it (rm " + path + ")";
}

}  // namespace tolvane
