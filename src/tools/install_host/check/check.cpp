#include "tools/install_host/check/check.h"

#include <algorithm>
#include <cstdio>

#include "base/files.h"
#include "tools/install_host/browsers.h"
#include "tools/install_host/command_line.h"
#include "tools/install_host/findings.h"
#include "tools/install_host/check/launcher_run.h"
#include "tools/install_host/check/mac_checks.h"
#include "tools/install_host/check/policies.h"
#include "tools/install_host/manifest.h"
#include "tools/install_host/check/running.h"
#include "tools/install_host/check/sandbox.h"
#include "tools/install_host/refuse.h"
#include "tools/install_host/check/server_checks.h"
#include "tools/install_host/shell_word.h"
#include "tools/install_host/check/trial_start.h"

namespace tolvane::install_host {

namespace {

// A trial start made for one launcher folder, shared by every browser whose
// manifest names that folder: one start of the server per folder.
struct Trial {
  std::string folder;
  std::string label;  // the browser it was made for
  bool passed;
};

// The launcher at the manifest's path, argv[0], as the browser starts it
// with `argv`: a path to nothing first; then its folder, its server and a
// status run, and a trial start unless `trials` holds one for its folder.
void check_launcher(Findings& f, const std::vector<std::string>& argv, std::vector<Trial>& trials) {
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
    if (!check_signature(f, real_path(path)))
      return;  // not run: macOS would refuse it, and a run here would only say so again
  }
  check_server(f, f.launcher_folder);
  check_hands(f, real_path(path), f.launcher_folder);
  // A status alone cannot tell a server that crashes at once: a start can.
  if (!run_launcher(f, argv, parent_folder(path)) || !f.wired)
    return;
  for (const Trial& t : trials) {
    if (t.folder != f.launcher_folder)
      continue;
    if (t.passed)
      return f.ok("the trial start for " + t.label + " above ran this launcher folder's server: not made again");
    return f.fault("the trial start for " + t.label + " above failed in this launcher folder",
                   Fix{"mend what its FAULT says", {}}, nullptr);
  }
  const bool before = f.wired;
  trial_start(f, argv, parent_folder(path), f.launcher_folder);
  trials.push_back({f.launcher_folder, f.label, before && f.wired});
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

// The browsers that run as this user with this home, found though no
// profile of theirs lies where the browser keeps them (a Firefox that web-ext
// started with a temporary -profile leaves no profiles.ini): each process name
// once, for the first row that names it. None where a browser was named or a
// profile given, which choose() takes as they are.
void add_running(std::vector<Target>& targets, const Options& o, const Env& env) {
  if (o.named || !o.user_data_dir.empty() || !o.manifest_dir.empty())
    return;
  std::vector<std::string_view> seen;
  for (const Browser& b : BROWSERS) {
    if (!available(env, b) || o.system)
      continue;
    bool listed = false;
    for (const Target& t : targets)
      listed = listed || t.browser == &b;
    for (std::string_view process : b.processes) {
      if (process.empty() || std::find(seen.begin(), seen.end(), process) != seen.end())
        continue;
      seen.push_back(process);
      if (listed)
        continue;
      for (const RunningPath& p : running_browsers(process)) {
        if (p.home != env.home)
          continue;
        std::printf("%s: note: found running (%s, PID %d%s), though no profile of it is in %s\n",
                    std::string(b.name).c_str(), std::string(process).c_str(), static_cast<int>(p.pid),
                    p.profile.empty() ? ""
                                      : (std::string(", ") + (b.profile_folder ? "--user-data-dir " : "-profile ") +
                                         p.profile).c_str(),
                    profile_root(env, b).c_str());
        targets.push_back(target_for(env, b));
        listed = true;
        break;
      }
    }
  }
}

// This --check's command with `more` added, as a fix pastes it.
std::string check_command(const Options& o, const std::string& more) {
  std::string line = self_command() + " --check" + where_words(o);
  for (const std::string& id : o.ids)
    line += " --extension-id " + id;
  for (const std::string& id : o.addon_ids)
    line += " --extension-id " + id;
  return line + more;
}

// A fault of the check as a whole, in the form of a browser's.
void whole_fault(const std::string& what, const Fix& fix) {
  std::printf("install-host: FAULT: %s; %s%s\n", what.c_str(), fix.how.c_str(), fix.command.empty() ? "" : ":");
  if (!fix.command.empty())
    std::printf("install-host:   run: %s\n", fix.command.c_str());
}

}  // namespace

int check(const Options& o, const Env& env) {
  std::string said;
  std::vector<Target> targets = choose(o, env, &said);
  add_running(targets, o, env);
  for (const std::string& n : sandboxed_browsers(env))
    std::printf("note: %s\n", n.c_str());
  if (targets.empty()) {
    std::printf("FAULT: no browser here has a profile yet (a Local State file or a Default folder in its user "
                "data folder), nor runs as you; start the browser you use once, so that it makes one, then install "
                "and check again; or name it with --browser\n");
    return FAULTS;
  }
  bool all_wired = true;
  const bool any_id = !o.ids.empty() || !o.addon_ids.empty();
  bool checked_chromium = false, checked_firefox = false;
  std::vector<Trial> trials;
  for (const Target& t : targets) {
    const bool lacks_id = any_id && ids_for(o, t).empty();
    // Found as every browser that has run here: one whose kind of ID was not
    // given is not the one asked about.
    if (lacks_id && !o.named) {
      std::printf("%s: note: left out: no ID of the kind it takes was given (%s)\n", t.label().c_str(),
                  std::string(t.kind->id_name).c_str());
      continue;
    }
    (t.kind->addon_ids ? checked_firefox : checked_chromium) = true;
    Findings f{o, env, t, t.label()};
    // A Chromium-family browser asks its policies before it looks for a manifest.
    Target seen = t;
    if (t.kind != &CHROMIUM || check_policies(f, seen))
      if (std::optional<std::vector<std::string>> argv = t.kind->check_manifest(f, seen))
        check_launcher(f, *argv, trials);
    check_running_profiles(f, t);
    // A browser named is checked, but without an ID of its kind the check
    // cannot say that the extension may use it.
    if (lacks_id) {
      std::string ids, more;
      for (const std::string& id : f.known)
        ids += (ids.empty() ? "" : ", ") + id, more += " --extension-id " + id;
      f.fault(t.label() + " was named, but no ID of the kind it takes (" + std::string(t.kind->id_name) +
                  ") was given: whether your extension may use it is not checked",
              ids.empty() ? Fix{"add " + std::string(t.kind->id_wanted) + " with --extension-id", {}}
                          : Fix{"add yours with --extension-id; its manifest allows " + ids + ", and if yours is " +
                                    "among them", check_command(o, more)},
              nullptr);
    }
    std::printf("%s: prediction: %s\n", f.label.c_str(), f.prediction.c_str());
    all_wired = all_wired && f.wired;
    // Its snap and Flatpak read that manifest through the proxy: each its own
    // pieces, and their prediction.
    for (const FoundSandbox& box : t.browser ? sandboxes_found(env, *t.browser) : std::vector<FoundSandbox>{}) {
      Findings s{o, env, t, std::string(box.sandbox->label)};
      check_sandbox(s, box, f);
      std::printf("%s: prediction: %s\n", s.label.c_str(), s.prediction.c_str());
      all_wired = all_wired && s.wired;
    }
  }
  // An ID of a kind that no browser checked took: the browser it was given
  // for was not found here.
  if (!o.addon_ids.empty() && !checked_firefox) {
    all_wired = false;
    whole_fault("no Firefox was checked, though an add-on ID was given: Firefox has no profile here "
                "(profiles.ini) and none runs as you",
                Fix{"check it by name", check_command(o, o.named ? "" : " --browser firefox")});
  }
  if (!o.ids.empty() && !checked_chromium) {
    all_wired = false;
    whole_fault("no Chromium-based browser was checked, though a Chromium extension ID was given: none has a "
                "profile here and none runs as you",
                Fix{"check yours by name with --browser (" + browser_names() + ")" +
                        (o.addon_ids.empty() ? "" : ", beside --browser firefox"), {}});
  }
  if (!any_id)
    std::printf("install-host: give --extension-id to learn whether your extension may use the launcher\n");
  std::printf("%s\n", all_wired ? "install-host: every browser checked is wired"
                                : "install-host: some browser checked is not wired (FAULT and warning lines above)");
  return all_wired ? OK : FAULTS;
}

}  // namespace tolvane::install_host
