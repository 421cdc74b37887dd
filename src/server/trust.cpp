#include "server/trust.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "base/files.h"
#include "base/os_error.h"
#include "server/layout.h"
#include "server/root_refusal.h"

namespace tolvane {

namespace {

// As Linux's own path walk allows (its MAXSYMLINKS).
constexpr int LINK_LIMIT = 40;
// More than any /etc/group or /etc/passwd this judging needs to read.
constexpr size_t ACCOUNTS_LIMIT = 4 << 20;
// More than any pyvenv.cfg holds.
constexpr size_t PYVENV_LIMIT = 64 << 10;

// Appends the text of the small file `path`, up to `limit` bytes, to *text;
// 0, or the errno (EFBIG past the limit).
int read_small(const char* path, size_t limit, std::string* text) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return errno;
  char buf[16384];
  int error = 0;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      error = errno;
    else if (text->size() + static_cast<size_t>(n) > limit)
      error = EFBIG;
    if (n <= 0 || error != 0)
      break;
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return error;
}

// The `field`th colon-separated field of `line` (from 0); empty past the end.
std::string_view field_of(std::string_view line, int field) {
  for (; field > 0; --field) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return {};
    line.remove_prefix(colon + 1);
  }
  return line.substr(0, line.find(':'));
}

// Calls `each` with every line of `text` until it returns false.
template <typename Each>
void for_lines(std::string_view text, Each each) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (!each(text.substr(0, end)) || end == std::string_view::npos)
      return;
    text.remove_prefix(end + 1);
  }
}

// Whether `st` may be written by its group without another user's hand: no
// group write bit, or the group is the user's private one.
bool group_harmless(const struct stat& st) { return (st.st_mode & S_IWGRP) == 0 || is_private_group(st.st_gid); }

// The owner rule alone, which is all a link has.
std::string judge_owner(const std::string& path, const struct stat& st) {
  const uid_t me = launcher_user();
  if (me == 0 && st.st_uid != 0)
    return run_as_owner(path, st.st_uid);  // never told to take their files
  if (st.st_uid == me || st.st_uid == 0)
    return {};
  return path + " belongs to another user (uid " + std::to_string(st.st_uid) + "), who could change what runs (chown " +
         std::to_string(me) + " " + path + ")";
}

// As OpenSSH's StrictModes and sudo judge their files: the effective user's
// or root's, and writable by no one else. A sticky folder on the way (not the
// path itself) lets no one else rename or remove an entry that is the user's
// or root's, which the next level asks.
std::string judge(const std::string& path, const struct stat& st, bool on_the_way) {
  if (std::string why = judge_owner(path, st); !why.empty() || S_ISLNK(st.st_mode))
    return why;
  const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (sticky && on_the_way)
    return {};
  const bool others = (st.st_mode & S_IWOTH) != 0;
  const bool group = !group_harmless(st);
  if (!group && !others)
    return {};
  return path + (sticky ? " is a sticky folder writable by " : " is writable by ") +
         (group && others ? "its group and others" : group ? "its group" : "others") + " (chmod go-w " + path + ")";
}

bool holds(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Pushes the parts of `path` onto `parts` so that its first part is popped first.
void push_parts(std::string_view path, std::vector<std::string>* parts) {
  std::vector<std::string> in_order;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (slash != 0)
      in_order.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos)
      break;
    path.remove_prefix(slash + 1);
  }
  parts->insert(parts->end(), in_order.rbegin(), in_order.rend());
}

// What Python reads of the environment of the interpreter `program` (a path
// as it will be run, links unresolved, for Python looks beside it so): the
// pyvenv.cfg in its folder or the one above, the `home` that names, and the
// site-packages folders of that environment with every entry in them, since
// a .pth file there runs at start-up. "" when all are the user's alone.
std::string foreign_python(const std::string& program, Judged& judged) {
  const std::string bin = parent_folder(program);
  const std::string prefix = parent_folder(bin);
  bool venv = false;
  for (const std::string& cfg : {join_path(bin, "pyvenv.cfg"), join_path(prefix, "pyvenv.cfg")}) {
    struct stat st;
    if (lstat(cfg.c_str(), &st) != 0)
      continue;
    venv = true;
    if (std::string why = foreign_hand(cfg, judged); !why.empty())
      return why;
    std::string text;
    if (int error = read_small(cfg.c_str(), PYVENV_LIMIT, &text))
      return os_error(cfg, error);
    std::string home;
    for_lines(text, [&](std::string_view line) {
      const size_t equals = line.find('=');
      if (equals == std::string_view::npos)
        return true;
      auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
          s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
          s.remove_suffix(1);
        return s;
      };
      std::string key(trim(line.substr(0, equals)));
      std::transform(key.begin(), key.end(), key.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      if (key == "home")
        home = trim(line.substr(equals + 1));
      return true;
    });
    if (!home.empty() && home.front() != '/')
      home = join_path(parent_folder(cfg), home);
    if (!home.empty() && path_exists(home))
      if (std::string why = foreign_hand(home, judged); !why.empty())
        return why;
  }
  if (!venv)
    return {};
  for (const char* lib_name : {"lib", "lib64"}) {
    const std::string lib = join_path(prefix, lib_name);
    if (!is_dir(lib))
      continue;
    if (std::string why = foreign_hand(lib, judged); !why.empty())
      return why;
    std::vector<std::string> site_folders;
    if (DIR* d = opendir(lib.c_str())) {
      while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "python", 6) == 0)
          site_folders.push_back(join_path(join_path(lib, e->d_name), "site-packages"));
      closedir(d);
    } else {
      return os_error(lib, errno);
    }
    for (const std::string& site : site_folders) {
      if (!is_dir(site) || holds(judged.ends, site))
        continue;
      if (std::string why = foreign_hand(site, judged); !why.empty())
        return why;
      DIR* d = opendir(site.c_str());
      if (!d)
        return os_error(site, errno);
      std::string why;
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
          continue;
        const std::string entry = join_path(site, e->d_name);
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          why = os_error(entry, errno);
        else if (S_ISLNK(st.st_mode))
          why = foreign_hand(entry, judged);
        else
          why = judge(entry, st, false);
        if (!why.empty())
          break;
      }
      closedir(d);
      if (!why.empty())
        return why;
    }
  }
  return {};
}

}  // namespace

uid_t launcher_user() {
  static const uid_t me = geteuid();
  return me;
}

bool is_private_group(gid_t gid) {
  std::string groups, users;
  if (read_small("/etc/group", ACCOUNTS_LIMIT, &groups) != 0 || read_small("/etc/passwd", ACCOUNTS_LIMIT, &users) != 0)
    return false;
  const std::string me = std::to_string(launcher_user()), wanted = std::to_string(gid);
  std::string name;
  bool others = false;
  for_lines(users, [&](std::string_view line) {
    if (field_of(line, 2) == me)
      name = field_of(line, 0);
    else if (field_of(line, 3) == wanted)
      others = true;  // another account whose own group this is
    return true;
  });
  if (name.empty() || others)
    return false;
  bool found = false, alone = false;
  for_lines(groups, [&](std::string_view line) {
    if (field_of(line, 2) != wanted)
      return true;
    found = true;
    std::string_view members = field_of(line, 3);
    if (!members.empty() && members.back() == '\r')
      members.remove_suffix(1);
    alone = field_of(line, 0) == name && (members.empty() || members == name);
    return false;
  });
  return found && alone;
}

std::string foreign_hand(const std::string& path, Judged& judged) {
  if (path.empty() || path.front() != '/')
    return os_error(path, EINVAL);
  std::vector<std::string> parts;
  push_parts(path, &parts);
  std::string at = "/";
  struct stat st;
  if (!holds(judged.folders, at) && !holds(judged.ends, at)) {
    if (fstatat(AT_FDCWD, "/", &st, AT_SYMLINK_NOFOLLOW) != 0)
      return os_error("/", errno);
    if (std::string why = judge("/", st, !parts.empty()); !why.empty())
      return why;
    (parts.empty() ? judged.ends : judged.folders).push_back(at);
  }
  int links = 0;
  while (!parts.empty()) {
    const std::string name = std::move(parts.back());
    parts.pop_back();
    if (name == ".")
      continue;
    if (name == "..") {  // the folder above was judged on the way here
      at = parent_folder(at);
      continue;
    }
    const std::string next = join_path(at, name);
    const bool end = parts.empty();
    if (holds(judged.ends, next) || (!end && holds(judged.folders, next))) {
      at = next;
      continue;
    }
    if (fstatat(AT_FDCWD, next.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return os_error(next, errno);
    if (S_ISLNK(st.st_mode)) {
      // The link as itself (its folder was judged on the way), then its target.
      if (std::string why = judge_owner(next, st); !why.empty())
        return why;
      if (++links > LINK_LIMIT)
        return os_error(path, ELOOP);
      char target[PATH_MAX];
      const ssize_t n = readlink(next.c_str(), target, sizeof target);
      if (n < 0)
        return os_error(next, errno);
      if (static_cast<size_t>(n) == sizeof target)
        return os_error(next, ENAMETOOLONG);
      if (n > 0 && target[0] == '/')
        at.assign(1, '/');  // not = "/": GCC 12 warns of an overlap that cannot be
      push_parts(std::string_view(target, static_cast<size_t>(n)), &parts);
      continue;
    }
    if (std::string why = judge(next, st, !end); !why.empty())
      return why;
    if (!end && !S_ISDIR(st.st_mode))
      return os_error(next, ENOTDIR);
    (end ? judged.ends : judged.folders).push_back(next);
    at = next;
  }
  return {};
}

std::string foreign_hand(const std::string& path) {
  Judged judged;
  return foreign_hand(path, judged);
}

std::vector<std::string> launch_paths(const std::vector<std::string>& server_cmd, const std::string& here,
                                      const std::string& repo) {
  std::vector<std::string> paths = {repo, here};
  if (server_cmd.empty())
    return paths;
  const std::string& program = server_cmd.front();
  if (program.find('/') != std::string::npos)
    paths.push_back(program);  // every folder from / down to it, and each link's target, with it
  for (size_t i = 1; i < server_cmd.size(); ++i)
    paths.push_back(server_cmd[i]);
  return paths;
}

std::string foreign_launch(const std::vector<std::string>& server_cmd, const std::string& here,
                           const std::string& repo, Judged& judged) {
  for (const std::string& path : launch_paths(server_cmd, here, repo))
    if (std::string why = foreign_hand(path, judged); !why.empty())
      return why;
  if (server_cmd.size() > 1 && server_cmd.front().find('/') != std::string::npos)
    return foreign_python(server_cmd.front(), judged);
  return {};
}

std::string foreign_launch(const std::vector<std::string>& server_cmd, const std::string& here,
                           const std::string& repo) {
  Judged judged;
  return foreign_launch(server_cmd, here, repo, judged);
}

std::string owned_by_another(const std::string& path, uid_t owner) {
  if (launcher_user() == 0)
    return run_as_owner(path, owner);  // never told to remove their files
  return path + " belongs to another user (uid " + std::to_string(owner) + "): remove it (rm " + path + ")";
}

}  // namespace tolvane
