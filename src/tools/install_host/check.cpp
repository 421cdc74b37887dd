#include "tools/install_host/check.h"

#include <cstdio>

#include "base/files.h"
#include "tools/install_host/findings.h"
#include "tools/install_host/launcher_run.h"
#include "tools/install_host/mac_checks.h"
#include "tools/install_host/refuse.h"
#include "tools/install_host/server_checks.h"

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
  run_launcher(f, argv, parent_folder(path));
}

}  // namespace

int check(const Options& o, const Env& env) {
  std::string said;
  std::vector<Target> targets = choose(o, env, &said);
  for (const std::string& n : sandboxed_browsers(env))
    std::printf("note: %s\n", n.c_str());
  if (targets.empty()) {
    std::printf("FAULT: no browser here has a profile yet (a Local State file or a Default folder in its user "
                "data folder); start the browser you use once, so that it makes one, then install and check again\n");
    return FAULTS;
  }
  bool all_wired = true;
  const bool any_id = !o.ids.empty() || !o.addon_ids.empty();
  for (const Target& t : targets) {
    // Found as every browser that has run here: one whose kind of ID was not
    // given is not the one asked about.
    if (any_id && ids_for(o, t).empty() && !o.browser_given) {
      std::printf("%s: note: left out: no ID of the kind it takes was given (%s)\n", t.label().c_str(),
                  std::string(t.kind->id_name).c_str());
      continue;
    }
    Findings f{o, env, t, t.label()};
    if (std::optional<std::vector<std::string>> argv = t.kind->check_manifest(f, t))
      check_launcher(f, *argv);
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
