#include "tools/install_host/check/server_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "base/files.h"
#include "server/launch_plan.h"
#include "server/layout.h"
#include "server/spawn.h"
#include "server/trust.h"
#include "tools/install_host/browsers.h"
#include "tools/install_host/check/mac_checks.h"
#include "tools/install_host/check/running.h"
#include "tools/install_host/shell_word.h"

extern char** environ;  // POSIX's, which no macOS header declares

namespace tolvane::install_host {

namespace {

// The browser of a --manifest-dir folder, which is no row of the table: no
// process name of it is known, so the PATH is this shell's.
const Browser NO_ROW{};

// Whether someone besides the user may write `st`, by start's rule: others,
// or a group that is not the user's private one.
bool others_may_write(const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !is_private_group(st.st_gid));
}

// The PATH that launchd gives what it starts, a browser opened from the Dock
// or Finder among them: _PATH_STDPATH of macOS's <paths.h>, unless the user
// has changed it with `launchctl config user path`.
constexpr const char* LAUNCHD_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";

}  // namespace

Fix trust_fix(const std::string& why) {
  for (const char* command : {"chmod go-w ", "chown "}) {
    const size_t at = why.rfind(std::string(" (") + command);
    if (at == std::string::npos || why.back() != ')')
      continue;
    std::string rest = why.substr(at + 2 + std::strlen(command), why.size() - at - 3 - std::strlen(command));
    std::string prefix = command;
    if (prefix == "chown ") {  // "chown UID PATH"
      const size_t blank = rest.find(' ');
      prefix += rest.substr(0, blank + 1);
      rest = rest.substr(blank + 1);
    }
    return Fix{"so that only you or root can change it", prefix + shell_word(rest)};
  }
  return Fix{"make it yours alone", {}};
}

void check_server(Findings& f, const std::string& folder) {
  const std::string repo = parent_folder(folder);
  const std::string script = join_path(folder, SCRIPT_NAME);
  const std::string venv = venv_py_of(repo);
  const std::vector<std::string> command = server_cmd_in(folder);
  if (command.size() > 1 && !path_exists(script)) {
    // The example server beside the installer's script, where it is known.
    const std::string example = join_path(parent_folder(parent_folder(self_command(false))), "examples/server.py");
    return f.fault(folder + " holds neither tolvane-server nor server.py: start would have no server to run",
                   path_exists(example) ? Fix{"put your server there, or, to try, the example server",
                                              "cp " + shell_word(example) + " " + shell_word(script)}
                                        : Fix{"put your server there (server.py or tolvane-server)", {}},
                   nullptr);
  }
  // Start refuses to run what another user could have changed.
  if (std::string why = foreign_launch(command, folder, repo); !why.empty())
    return f.fault("start would refuse: " + why, trust_fix(why), nullptr);
  std::string line;
  for (const std::string& word : command)
    line += (line.empty() ? "" : " ") + word;
  std::string err;
  const char* shell_path = std::getenv("PATH");
  // Linux: a running browser's own PATH, where one runs; else this shell's,
  // which a browser started from the same desktop session shares.
  // A --manifest-dir folder's browser is no row: no process of it is known.
  const Browser& b = f.t.browser ? *f.t.browser : f.t.manifest_dir ? NO_ROW : *find_browser(f.o.browser);
  std::string browser_name(b.processes[0]);
  std::optional<RunningPath> running;
  for (std::string_view process : b.processes)
    if (!f.env.mac && !process.empty() && (running = running_path(process, f.o.user_data_dir, f.env.home))) {
      browser_name = process;
      break;
    }
  // Chromium's profile folder is --user-data-dir; Firefox's, as web-ext
  // starts it, -profile, which moves no manifest folder.
  if (running && !running->profile.empty())
    browser_name += std::string(" started with ") + (b.profile_folder ? "--user-data-dir " : "-profile ") +
                    running->profile;
  const char* browser_path = f.env.mac ? LAUNCHD_PATH : running ? running->path.c_str() : shell_path;
  const std::string program = find_program(command.front(), browser_path, repo, &err);
  const std::string where = f.env.mac ? "the PATH a browser from the Dock or Finder has, " + std::string(LAUNCHD_PATH)
                            : running ? "the PATH of the running " + browser_name + " (PID " +
                                            std::to_string(running->pid) + "), " + running->path
                                      : std::string("this PATH");
  if (program.empty())
    return f.fault("start would run " + line + ", but " + err + " on " + where,
                   Fix{"give the project " + venv + " or a tolvane-server" + (f.env.mac ? "" : ", or install python3"),
                       {}},
                   nullptr);
  if (!is_executable_file(program))
    return f.fault(program + " is not an executable file", Fix{"make it one", "chmod +x " + shell_word(program)},
                   nullptr);
  const bool searched = program != command.front();
  if (!f.env.mac && !running) {
    f.ok("start runs " + line + (searched ? " (here " + program + ")" : ""));
    return;
  }
  f.ok("start runs " + line + (searched ? " (" + program + ", on " + where + ")" : ""));
  if (running && running->others)
    f.note("other " + std::string(b.processes[0]) + " processes of yours run with another PATH; this took PID " +
           std::to_string(running->pid) + "'s" +
           (!b.profile_folder ? std::string()
            : running->profile == f.o.user_data_dir ? ", whose profile is the one checked"
                                                    : ", though its profile is not the one checked"));
  if (f.env.mac)
    check_quarantine(f, program, "the server's program");
  if (!searched)
    return;
  std::string ignored;
  const std::string in_shell = find_program(command.front(), shell_path, repo, &ignored);
  if (!in_shell.empty() && real_path(in_shell) != real_path(program))
    f.note("in this shell " + command.front() + " is " + in_shell + ", which that browser does not see (one "
           "started from this shell would)");
  if (f.env.mac && program == "/usr/bin/python3")
    f.warn("/usr/bin/python3 is the Command Line Tools' Python, or a stub that only offers to install them; give "
           "the project " + venv + " or a tolvane-server");
}

std::vector<std::pair<std::string, Fix>> start_refusals(const std::string& folder) {
  std::vector<std::pair<std::string, Fix>> out;
  for (const std::string& path : launch_paths(server_cmd_in(folder), folder, parent_folder(folder))) {
    // Paths beneath one folder that others may write share its refusal: said once.
    std::string why = foreign_hand(path);
    if (!why.empty() && std::none_of(out.begin(), out.end(), [&](const auto& r) { return r.first == why; }))
      out.emplace_back(why, trust_fix(why));
  }
  return out;
}

void note_listener(Findings& f) {
  // In the words of the launcher's own `detail`, so that one listener has one name.
  std::optional<Listener> l = port_listener(HTTP_PORT);
  const std::string words = l ? listener_words(*l) : std::string();
  const std::string who = "another program listens on 127.0.0.1:" + std::to_string(HTTP_PORT);
  if (words.empty())
    return f.note(who + " (which, this system does not tell); start would answer external and start nothing");
  f.note(who + ": " + words + "; start would answer external and start nothing");
}


namespace {

// What another user could have a hand in, beneath `root`: entries they own,
// and entries (not links, whose modes mean nothing) that others may write.
struct Walked {
  std::vector<std::string> theirs;
  std::vector<std::string> open;
  size_t seen = 0;
  bool whole = true;  // false: WALK_LIMIT reached first
};

// Walks `folder`, without following links or leaving its file system.
void walk(const std::string& folder, dev_t device, Walked* w) {
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return;
  std::vector<std::string> folders;
  for (dirent* entry; (entry = readdir(dir));) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    if (w->seen >= WALK_LIMIT) {
      w->whole = false;
      break;
    }
    ++w->seen;
    const std::string path = join_path(folder, name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
      continue;
    if (st.st_uid != geteuid() && st.st_uid != 0)
      w->theirs.push_back(path);
    else if (!S_ISLNK(st.st_mode) && others_may_write(st))
      w->open.push_back(path);
    if (S_ISDIR(st.st_mode) && st.st_dev == device)
      folders.push_back(path);
  }
  closedir(dir);
  for (const std::string& next : folders)
    if (w->whole)
      walk(next, device, w);
}

std::string quoted_all(const std::vector<std::string>& paths) {
  std::string line;
  for (const std::string& path : paths) {
    line += ' ';
    line += shell_word(path);
  }
  return line;
}

}  // namespace

void check_hands(Findings& f, const std::string& launcher, const std::string& folder) {
  // The browser runs the launcher itself: another's hand in it runs as you.
  if (std::string why = foreign_hand(launcher); !why.empty())
    f.fault("the browser would run a launcher that another user could change: " + why, trust_fix(why), nullptr);
  const std::string repo = parent_folder(folder);
  struct stat top;
  if (lstat(repo.c_str(), &top) == 0) {
    Walked w;
    walk(repo, top.st_dev, &w);
    const size_t count = w.theirs.size() + w.open.size();
    if (count > 0) {
      // Modules, __pycache__ and data the server loads are beyond start's
      // judging: named here, with one command that mends them all.
      std::string command;
      if (!w.theirs.empty())
        command = "sudo chown -h " + std::to_string(geteuid()) + quoted_all(w.theirs);
      std::vector<std::string> to_close = w.open;
      for (const std::string& path : w.theirs) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && others_may_write(st))
          to_close.push_back(path);
      }
      if (!to_close.empty())
        command += (command.empty() ? "" : " && ") + std::string("chmod go-w") + quoted_all(to_close);
      const std::string first = !w.theirs.empty() ? w.theirs.front() : w.open.front();
      f.warn(std::to_string(count) + " entr" + (count == 1 ? "y" : "ies") + " under " + repo +
             " another user owns or may write (" + first + (count > 1 ? ", ..." : "") +
             "): the server may load what they put there, which start does not judge");
      std::printf("%s:   run: %s\n", f.label.c_str(), command.c_str());
    }
    if (!w.whole)
      f.note("looked at the first " + std::to_string(WALK_LIMIT) + " entries under " + repo + " only");
  }
  // The PATH and the environment that the browser hands on.
  const Browser& b = f.t.browser ? *f.t.browser : f.t.manifest_dir ? NO_ROW : *find_browser(f.o.browser);
  std::optional<RunningPath> running;
  for (std::string_view process : b.processes)
    if (!f.env.mac && !process.empty() && (running = running_path(process, f.o.user_data_dir, f.env.home)))
      break;
  const char* shell_path = std::getenv("PATH");
  const std::string path = f.env.mac ? LAUNCHD_PATH : running ? running->path : shell_path ? shell_path : "";
  for (size_t at = 0; at <= path.size();) {
    const size_t end = std::min(path.find(':', at), path.size());
    const std::string entry = path.substr(at, end - at);
    at = end + 1;
    if (entry.empty() || entry.front() != '/')
      continue;
    struct stat st;
    if (stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    const bool theirs = st.st_uid != geteuid() && st.st_uid != 0;
    if (!theirs && !others_may_write(st))
      continue;
    std::string what = "the PATH folder " + entry;
    std::string fix = "drop it from PATH";
    if (theirs) {
      what += " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    } else {
      what += " may be written by others";
      fix = "chmod go-w " + shell_word(entry);
    }
    f.warn(what + ": a python3 they put there is what start would run (" + fix + ")");
  }
  std::vector<std::string> python;
  if (running) {
    python = running->python;
  } else if (!f.env.mac) {
    for (char** at = environ; *at; ++at)
      if (std::strncmp(*at, "PYTHON", 6) == 0)
        python.push_back(*at);
  }
  for (const std::string& variable : python)
    f.warn(variable.substr(0, variable.find('=')) + " is set in the environment the browser hands on (" + variable +
           "): the server's Python reads it; start does not judge what it names");
}

}  // namespace tolvane::install_host
