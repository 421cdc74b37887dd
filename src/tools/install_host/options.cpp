#include "tools/install_host/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "server/layout.h"
#include "tools/install_host/manifest.h"

namespace tolvane::install_host {

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "install-host: %s\n", why.c_str());
  std::exit(REFUSED);
}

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
    if (b.linux_user.empty())
      note += std::string(note.empty() ? "" : "; ") + "macOS only";
    if (b.mozilla)
      note += "Firefox, ESR, Developer Edition and Nightly alike; takes add-on IDs; no --user-data-dir";
    else if (!b.profile_folder)
      note += std::string(note.empty() ? "" : "; ") + "reads Chrome's folders where " +
              (b.name == "brave" ? "Brave does" : "it does") + "; no --user-data-dir";
    if (!b.standing.empty())
      note += std::string(note.empty() ? "" : "; ") + std::string(b.standing);
    std::fprintf(out, "  %-14s%s\n", std::string(b.name).c_str(), note.c_str());
  }
  std::exit(status);
}

}  // namespace

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> actions;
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
    else if (a == "--uninstall" || a == "--print" || a == "--check")
      actions.emplace_back(a.substr(2));
    else if (a == "-h" || a == "--help")
      usage(0);
    else
      refuse("unknown option '" + std::string(a) + "' (see --help)");
  }
  std::sort(actions.begin(), actions.end());
  actions.erase(std::unique(actions.begin(), actions.end()), actions.end());
  if (actions.size() > 1)
    refuse("--" + actions[0] + " and --" + actions[1] + " exclude each other");
  if (!actions.empty())
    o.action = actions[0];
  if (o.browser != "all" && !find_browser(o.browser)) {
    refuse("unknown browser '" + o.browser + "': use " + browser_names() + " or all");
  }
  if (o.browser_given && o.browser != "all") {
    const bool mozilla = find_browser(o.browser)->mozilla;
    if (mozilla && !o.ids.empty())
      refuse("firefox takes a Firefox add-on ID (name@example.org or {uuid}: its manifest's "
             "browser_specific_settings.gecko.id, as about:debugging shows it), not the Chromium extension ID '" +
             o.ids.front() + "'; give the add-on's ID, or --browser all to install for both kinds at once");
    if (!mozilla && !o.addon_ids.empty())
      refuse(o.browser + " takes a Chromium extension ID (32 letters a-p, as chrome://extensions shows it), not "
             "the Firefox add-on ID '" + o.addon_ids.front() + "'; give the extension's ID, or --browser firefox "
             "for the add-on, or --browser all to install for both kinds at once");
  }
  if (o.stop_server && o.action != "uninstall")
    refuse("--stop-server goes with --uninstall");
  if (!o.user_data_dir.empty() && o.system)
    refuse("--user-data-dir and --system exclude each other");
  if ((!o.into.empty() || !o.launcher.empty()) && (o.action == "uninstall" || o.action == "check"))
    refuse("--into and --launcher serve an install or --print, not --" + o.action);
  if (!o.user_data_dir.empty() && o.browser == "all")
    refuse("--user-data-dir names one browser's profile; it does not go with --browser all");
  if (!o.user_data_dir.empty()) {
    const Browser* b = find_browser(o.browser);
    if (b->mozilla)
      refuse("--user-data-dir is Chromium's; Firefox reads the same manifest folders whatever its profile "
             "(-profile moves none): install with --browser firefox alone");
    if (!b->profile_folder)
      refuse("--browser " + o.browser + " reads Chrome's folders, which --user-data-dir does not move; "
             "install without --user-data-dir");
  }
  return o;
}

const std::vector<std::string>& ids_for(const Options& o, const Target& t) {
  return t.mozilla() ? o.addon_ids : o.ids;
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
    t.browser = nullptr;
    t.user_folder = join_path(real(o.user_data_dir), "NativeMessagingHosts");
    out.push_back(t);
    return out;
  }
  const bool all = o.browser == "all" || !o.browser_given;
  if (!all) {
    const Browser& b = *find_browser(o.browser);
    if (!available(env, b))
      refuse(o.browser + " has no " + std::string(env.mac ? "macOS" : "Linux") + " build");
    if (o.system && (env.mac ? b.mac_system : b.linux_system).empty())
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
