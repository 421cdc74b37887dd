#include "tools/install_host/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/files.h"
#include "server/layout.h"
#include "tools/install_host/manifest.h"
#include "tools/install_host/refuse.h"

namespace tolvane::install_host {

namespace {

constexpr const char* USAGE_TEXT =
    "usage: scripts/install-host --extension-id ID [--extension-id ID ...]\n"
    "                            [--into DIR | --launcher PATH]\n"
    "                            [--browser NAME | --browser all] [--user-data-dir DIR | --system]\n"
    "                            [--print | --uninstall | --check]\n"
    "\n"
    "Writes the native messaging host manifest com.tolvane.launcher.json through which a\n"
    "browser finds the launcher, for the extensions given: a Chromium extension's ID\n"
    "(or its pasted chrome-extension://ID/ origin), a Firefox add-on's ID\n"
    "(name@example.org or {uuid}), or both, each browser getting the manifest of its kind.\n"
    "\n"
    "  --into DIR          copy the launcher (the built one, or --launcher's) into DIR,\n"
    "                      the launcher folder beside the server, and register it there\n"
    "  --launcher PATH     the launcher to register (default: the built one); its folder\n"
    "                      must hold tolvane-server or server.py\n"
    "  --browser NAME      the browser; all, or no --browser: every browser that has run\n"
    "                      here (its profile holds Local State, Firefox's profiles.ini;\n"
    "                      refused when there is none)\n"
    "  --user-data-dir DIR a browser started with that profile folder\n"
    "  --system            the system-wide folder\n"
    "  --print             show the folder and the manifest; write nothing\n"
    "  --uninstall         remove the manifest; one that another installed browser\n"
    "                      reads too (Brave and Opera read Chrome's) only with --force;\n"
    "                      refused while the server that its launcher started runs,\n"
    "                      unless --stop-server stops it first\n"
    "  --check             say what is wrong, as the browser would see it: for the chosen\n"
    "                      browsers (default: every one that has run here),\n"
    "                      the manifest it takes, its fields, the server that start\n"
    "                      would run, and a status run of the launcher. Exits 0 only\n"
    "                      when every browser checked is wired: it finds the manifest,\n"
    "                      lets the --extension-id given use the launcher, and gets\n"
    "                      the launcher's reply.\n"
    "\n"
    "On Linux, Chrome, Chromium and Edge take CHROME_CONFIG_HOME before XDG_CONFIG_HOME.\n"
    "INSTALL_HOST_OS=Darwin|Linux stands in for uname.\n"
    "\n"
    "browsers:\n";

[[noreturn]] void usage(int status) {
  FILE* out = status == 0 ? stdout : stderr;
  std::fputs(USAGE_TEXT, out);
  for (const Browser& b : BROWSERS) {
    std::string note;
    for (std::string_view part : {b.linux_.user.empty() ? std::string_view("macOS only") : std::string_view(),
                                  b.note, b.standing})
      if (!part.empty())
        note += (note.empty() ? "" : "; ") + std::string(part);
    std::fprintf(out, "  %-14s%s\n", std::string(b.name).c_str(), note.c_str());
  }
  std::exit(status);
}

}  // namespace

Options parse(int argc, char** argv) {
  Options o;
  std::vector<Action> actions;
  auto value = [&](int& i, const char* what) -> std::string {
    if (i + 1 >= argc)
      refuse(std::string(argv[i]) + " needs " + what);
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--extension-id") {
      const ExtensionId id = extension_id(value(i, "an ID"));
      (id.addon ? o.addon_ids : o.ids).push_back(id.id);
    }
    else if (a == "--launcher")
      o.launcher = value(i, "a path");
    else if (a == "--into")
      o.into = value(i, "a folder");
    else if (a == "--browser")
      o.browser = value(i, "a browser (see --help)"), o.browser_given = true;
    else if (a == "--user-data-dir")
      o.user_data_dir = value(i, "a folder");
    else if (a == "--system")
      o.system = true;
    else if (a == "--force")
      o.force = true;
    else if (a == "--stop-server")
      o.stop_server = true;
    else if (a == "--uninstall")
      actions.push_back(Action::uninstall);
    else if (a == "--print")
      actions.push_back(Action::print);
    else if (a == "--check")
      actions.push_back(Action::check);
    else if (a == "-h" || a == "--help")
      usage(0);
    else
      refuse("unknown option '" + std::string(a) + "' (see --help)");
  }
  std::sort(actions.begin(), actions.end());
  actions.erase(std::unique(actions.begin(), actions.end()), actions.end());
  if (actions.size() > 1)
    refuse(std::string(action_flag(actions[0])) + " and " + action_flag(actions[1]) + " exclude each other");
  if (!actions.empty())
    o.action = actions[0];
  if (o.browser != "all" && !find_browser(o.browser)) {
    refuse("unknown browser '" + o.browser + "': use " + browser_names() + " or all");
  }
  if (o.browser_given && o.browser != "all") {
    const Kind& kind = *find_browser(o.browser)->kind;
    const std::vector<std::string>& others = kind.addon_ids ? o.ids : o.addon_ids;
    if (!others.empty())
      refuse(kind.wrong_id(o.browser, others.front()));
  }
  if (o.stop_server && o.action != Action::uninstall)
    refuse("--stop-server goes with --uninstall");
  if (!o.user_data_dir.empty() && o.system)
    refuse("--user-data-dir and --system exclude each other");
  if ((!o.into.empty() || !o.launcher.empty()) && (o.action == Action::uninstall || o.action == Action::check))
    refuse(std::string("--into and --launcher serve an install or --print, not ") + action_flag(o.action));
  if (!o.user_data_dir.empty() && o.browser == "all")
    refuse("--user-data-dir names one browser's profile; it does not go with --browser all");
  if (!o.user_data_dir.empty()) {
    const Browser* b = find_browser(o.browser);
    if (b->kind->no_user_data_dir)
      refuse(b->kind->no_user_data_dir);
    if (!b->profile_folder)
      refuse("--browser " + o.browser + " reads Chrome's folders, which --user-data-dir does not move; "
             "install without --user-data-dir");
  }
  return o;
}

const char* action_flag(Action a) {
  switch (a) {
    case Action::install: return "an install";
    case Action::uninstall: return "--uninstall";
    case Action::print: return "--print";
    case Action::check: return "--check";
  }
  return "";
}

const std::vector<std::string>& ids_for(const Options& o, const Target& t) {
  return t.kind->addon_ids ? o.addon_ids : o.ids;
}

std::string browser_names() {
  std::string names;
  for (const Browser& b : BROWSERS)
    names += (names.empty() ? "" : ", ") + std::string(b.name);
  return names;
}

std::vector<Target> choose(const Options& o, const Env& env, std::string* said) {
  std::vector<Target> out;
  if (!o.user_data_dir.empty()) {
    if (!is_dir(o.user_data_dir))
      refuse("user data folder '" + o.user_data_dir + "' does not exist");
    Target t = target_for(env, *find_browser(o.browser));
    t.browser = nullptr;  // the kind stays: a profile is Chromium's, as --user-data-dir is
    t.user_folder = join_path(real_path(o.user_data_dir), "NativeMessagingHosts");
    out.push_back(t);
    return out;
  }
  const bool all = o.browser == "all" || !o.browser_given;
  if (!all) {
    const Browser& b = *find_browser(o.browser);
    if (!available(env, b))
      refuse(o.browser + " has no " + std::string(env.mac ? "macOS" : "Linux") + " build");
    if (o.system && folders(env, b).system.empty())
      refuse("no system-wide folder is known for " + o.browser);
    out.push_back(target_for(env, b));
    return out;
  }
  for (const Browser& b : BROWSERS) {
    if (!available(env, b) || !profile_used(env, b))
      continue;
    out.push_back(target_for(env, b));
    *said += (said->empty() ? "" : ", ") + std::string(b.name) + " (" + profile_root(env, b) + ")";
  }
  return out;
}

}  // namespace tolvane::install_host
