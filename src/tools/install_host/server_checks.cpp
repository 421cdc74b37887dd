#include "tools/install_host/server_checks.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "base/files.h"
#include "server/launch_plan.h"
#include "server/layout.h"
#include "server/spawn.h"
#include "server/trust.h"
#include "tools/install_host/browsers.h"
#include "tools/install_host/mac_checks.h"
#include "tools/install_host/running.h"
#include "tools/install_host/shell_word.h"

namespace tolvane::install_host {

namespace {

// The PATH that launchd gives what it starts, a browser opened from the Dock
// or Finder among them: _PATH_STDPATH of macOS's <paths.h>, unless the user
// has changed it with `launchctl config user path`.
constexpr const char* LAUNCHD_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";

// The command that mends foreign_hand's finding `why`, its path quoted.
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

}  // namespace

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
  const Browser& b = f.t.browser ? *f.t.browser : *find_browser(f.o.browser);
  std::string browser_name(b.processes[0]);
  std::optional<RunningPath> running;
  for (std::string_view process : b.processes)
    if (!f.env.mac && !process.empty() && (running = running_path(process, f.o.user_data_dir))) {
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
  for (const std::string& path : launch_paths(server_cmd_in(folder), folder, parent_folder(folder)))
    if (std::string why = foreign_hand(path); !why.empty())
      out.emplace_back(why, trust_fix(why));
  return out;
}

void note_listener(Findings& f) {
  std::optional<Listener> l = port_listener(HTTP_PORT);
  std::string who = "another program listens on 127.0.0.1:" + std::to_string(HTTP_PORT);
  if (!l)
    return f.note(who + " (which, this system does not tell); start would answer external and start nothing");
  if (l->pid)
    who += ": PID " + std::to_string(l->pid) + (l->program.empty() ? "" : " (" + l->program + ")");
  if (l->uid)
    who += *l->uid == geteuid() ? ", of this user" : ", of another user (uid " + std::to_string(*l->uid) + ")";
  else if (!l->pid)
    who += ", of another user";
  f.note(who + "; start would answer external and start nothing");
}


}  // namespace tolvane::install_host
