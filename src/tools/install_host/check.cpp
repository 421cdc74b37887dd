#include "tools/install_host/check.h"

#include <cstdio>

#include "base/files.h"
#include "tools/install_host/browsers.h"
#include "tools/install_host/command_line.h"
#include "tools/install_host/findings.h"
#include "tools/install_host/launcher_run.h"
#include "tools/install_host/mac_checks.h"
#include "tools/install_host/manifest.h"
#include "tools/install_host/running.h"
#include "tools/install_host/refuse.h"
#include "tools/install_host/server_checks.h"
#include "tools/install_host/shell_word.h"
#include "tools/install_host/trial_start.h"

namespace tolvane::install_host {

namespace {

// The launcher at the manifest's path, argv[0], as the browser starts it
// with `argv`: a path to nothing first; then its folder, its server and a
// status run.
void check_launcher(Findings& f, const std::vector<std::string>& argv) {
  const std::string& path = argv.front();
  if (!path_exists(path))
    return f.fault("its path " + path + " does not exist", f.rewrite(), f.t.kind->ends.path_to_nothing);
  // The browser runs the host in the folder of the path as written; the
  // launcher itself finds its own folder with every link resolved.
  if (f.launcher_folder != real_path(parent_folder(path)))
    f.note("the path is a symbolic link: the launcher folder, with its server, PID file and log, is " +
           f.launcher_folder + ", not " + parent_folder(path));
  if (f.env.mac) {
    check_privacy(f, f.launcher_folder);
    check_quarantine(f, real_path(path), "the launcher");
  }
  check_server(f, f.launcher_folder);
  check_hands(f, real_path(path), f.launcher_folder);
  // A status alone cannot tell a server that crashes at once: a start can.
  if (run_launcher(f, argv, parent_folder(path)) && f.wired)
    trial_start(f, argv, parent_folder(path), f.launcher_folder);
}

// A browser of target `t`'s running with a profile folder of its own (a
// test browser's --user-data-dir) reads its manifest there, not in the
// folder checked: a FAULT for each such profile without one.
void check_running_profiles(Findings& f, const Target& t) {
  if (!t.browser || !t.browser->profile_folder || !f.o.user_data_dir.empty())
    return;
  const std::string file = join_path("NativeMessagingHosts", std::string(NAME) + ".json");
  for (std::string_view process : t.browser->processes) {
    if (process.empty())
      continue;
    for (const RunningPath& p : running_profiles(process)) {
      const std::string manifest = join_path(p.profile, file);
      if (path_exists(manifest))
        continue;
      // The fix: this install's command for that profile, where its values are known.
      std::string command;
      if (!f.fix_folder.empty() && !f.known.empty()) {
        command = self_command() + " --into " + shell_word(f.fix_folder) + " --browser " + t.label() +
                  " --user-data-dir " + shell_word(p.profile);
        for (const std::string& id : f.known)
          command += " --extension-id " + id;
      }
      f.fault("a " + std::string(process) + " of yours runs with --user-data-dir " + p.profile + " (PID " +
                  std::to_string(p.pid) + "), where it reads its manifests: " + manifest + " does not exist, and "
                  "that browser gets \"" + t.kind->ends.not_found + "\"",
              command.empty() ? Fix{"install for that profile with --browser " + t.label() + " --user-data-dir " +
                                        shell_word(p.profile) + " and your --into and --extension-id", {}}
                              : Fix{"install for that profile too", command},
              nullptr);
    }
  }
}

}  // namespace

int check(const Options& o, const Env& env) {
  std::string said;
  std::vector<Target> targets = choose(o, env, &said);
  for (const std::string& n : sandboxed_browsers(env))
    std::printf("note: %s\n", n.c_str());
  if (targets.empty()) {
    std::printf("FAULT: no browser here has a profile yet (a Local State file or a Default folder in its user "
                "data folder); start the browser you use once, so that it makes one, then install and check again; "
                "or name it with --browser\n");
    return FAULTS;
  }
  bool all_wired = true;
  const bool any_id = !o.ids.empty() || !o.addon_ids.empty();
  for (const Target& t : targets) {
    // Found as every browser that has run here: one whose kind of ID was not
    // given is not the one asked about.
    if (any_id && ids_for(o, t).empty() && o.browsers.empty()) {
      std::printf("%s: note: left out: no ID of the kind it takes was given (%s)\n", t.label().c_str(),
                  std::string(t.kind->id_name).c_str());
      continue;
    }
    Findings f{o, env, t, t.label()};
    if (std::optional<std::vector<std::string>> argv = t.kind->check_manifest(f, t))
      check_launcher(f, *argv);
    check_running_profiles(f, t);
    std::printf("%s: prediction: %s\n", f.label.c_str(), f.prediction.c_str());
    all_wired = all_wired && f.wired;
  }
  if (!any_id)
    std::printf("install-host: give --extension-id to learn whether your extension may use the launcher\n");
  std::printf("%s\n", all_wired ? "install-host: every browser checked is wired"
                                : "install-host: some browser checked is not wired (FAULT and warning lines above)");
  return all_wired ? OK : FAULTS;
}

}  // namespace tolvane::install_host
