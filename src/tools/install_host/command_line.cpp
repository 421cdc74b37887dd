#include "tools/install_host/command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/files.h"
#include "base/os_error.h"
#include "base/version.h"
#include "server/layout.h"
#include "server/spawn.h"
#include "tools/install_host/browsers.h"
#include "tools/install_host/findings.h"
#include "tools/install_host/manifest.h"
#include "tools/install_host/refuse.h"
#include "tools/install_host/shell_word.h"

namespace tolvane::install_host {

namespace {

constexpr const char* USAGE_TEXT =
    "usage: scripts/install-host --extension-id ID [--extension-id ID ...]\n"
    "                            [--into DIR | --launcher PATH]\n"
    "                            [--browser NAME ... | --browser all] [--user-data-dir DIR | --system]\n"
    "                            [--manifest-dir DIR --kind chromium|firefox]\n"
    "                            [--print | --uninstall | --check] | --version\n"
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
    "  --browser NAME      the browser, whether it has run here yet or not (its folder is\n"
    "                      made); repeat it for several, each taking the IDs of its kind;\n"
    "                      all, or no --browser: every browser that has run\n"
    "                      here (its profile holds Local State, Firefox's profiles.ini;\n"
    "                      refused when there is none)\n"
    "  --user-data-dir DIR a browser started with that profile folder\n"
    "  --system            the system-wide folder\n"
    "  --manifest-dir DIR  the manifest folder itself, for a browser not listed below\n"
    "                      (made by an install); with --kind chromium or --kind firefox,\n"
    "                      the kind of browser that reads it, whose manifest's form and\n"
    "                      check it gets; not with --browser, --user-data-dir or --system\n"
    "  --print             show the folder and the manifest; write nothing\n"
    "  --uninstall         remove the manifest; one that another installed browser\n"
    "                      reads too (Brave and Opera read Chrome's) only with --force;\n"
    "                      refused while the server that its launcher started runs,\n"
    "                      unless --stop-server stops it first\n"
    "  --check             say what is wrong, as the browser would see it: for the chosen\n"
    "                      browsers (default: every one that has run here),\n"
    "                      the manifest it takes, its fields, the server that start\n"
    "                      would run, a status run of the launcher, and, when no\n"
    "                      server runs and the port is free, a trial start and stop\n"
    "                      through it. Exits 0 only when every browser checked is\n"
    "                      wired: it finds the manifest, lets the --extension-id given\n"
    "                      use the launcher, gets the launcher's reply, and the server\n"
    "                      starts and listens on 127.0.0.1:9124, which no other\n"
    "                      program holds.\n"
    "\n"
    "On Linux, Chrome, Chromium, Edge and Thorium take CHROME_CONFIG_HOME before XDG_CONFIG_HOME.\n"
    "INSTALL_HOST_OS=Darwin|Linux stands in for uname.\n"
    "\n"
    "browsers:\n";

[[noreturn]] void usage(int status) {
  FILE* out = status == 0 ? stdout : stderr;
  std::fputs(USAGE_TEXT, out);
  for (const Browser& b : BROWSERS) {
    std::string note;
    const std::string_view only = b.linux_.user.empty() ? std::string_view("macOS only")
                                  : !b.mac.user.empty()  ? std::string_view()
                                  : !b.unknown_on.empty() ? b.unknown_on
                                                          : std::string_view("Linux only");
    for (std::string_view part : {only, b.note, b.standing})
      if (!part.empty())
        note += (note.empty() ? "" : "; ") + std::string(part);
    std::fprintf(out, "  %-14s%s\n", std::string(b.name).c_str(), note.c_str());
  }
  std::exit(status);
}

// What --manifest-dir and --kind refuse: one without the other, a folder
// named twice over, and an ID that no browser of that kind takes.
void check_manifest_dir(Options& o) {
  if (o.manifest_kind && o.manifest_dir.empty())
    refuse("--kind names the kind of browser that reads --manifest-dir's folder; it goes with --manifest-dir");
  if (o.manifest_dir.empty())
    return;
  if (!o.manifest_kind)
    refuse("--manifest-dir needs --kind chromium or --kind firefox: the kind of browser that reads " + o.manifest_dir +
           " decides the manifest's form (allowed_origins or allowed_extensions) and the rules it is checked by");
  if (!o.browsers.empty())
    refuse("--manifest-dir is for a browser the table lacks (see --help); it does not go with --browser, whose "
           "folders the table knows: give one or the other");
  if (!o.user_data_dir.empty())
    refuse("--manifest-dir and --user-data-dir each name the folder the manifest goes in: give one (--user-data-dir "
           "DIR means DIR/NativeMessagingHosts, --manifest-dir DIR means DIR itself)");
  if (o.system)
    refuse("--manifest-dir names the folder itself, system-wide or not; it does not go with --system");
  const Kind& k = *o.manifest_kind;
  const std::vector<std::string>& others = k.addon_ids ? o.ids : o.addon_ids;
  if (!others.empty())
    refuse("the browser of --manifest-dir (--kind " + std::string(k.word) + ") takes " + std::string(k.id_wanted) +
           ", not '" + others.front() + "'; give that, and install for a browser of the other kind in a run of its "
           "own");
  // The folder as the browser takes it: whole, not relative to where this ran.
  if (o.manifest_dir.front() != '/') {
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(o.manifest_dir, ec);
    if (ec)
      refuse("cannot tell where " + o.manifest_dir + " is: " + os_error(".", ec.value()));
    o.manifest_dir = whole.lexically_normal().string();
  }
  while (o.manifest_dir.size() > 1 && o.manifest_dir.back() == '/')
    o.manifest_dir.pop_back();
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
    else if (a == "--browser") {
      const std::string name = value(i, "a browser (see --help)");
      if (std::find(o.browsers.begin(), o.browsers.end(), name) == o.browsers.end())
        o.browsers.push_back(name);
    }
    else if (a == "--user-data-dir")
      o.user_data_dir = value(i, "a folder");
    else if (a == "--manifest-dir") {
      o.manifest_dir = value(i, "a folder");
      if (o.manifest_dir.empty())
        refuse("--manifest-dir needs a folder, not an empty word");
    }
    else if (a == "--kind") {
      const std::string name = value(i, "chromium or firefox");
      const Kind* k = find_kind(name);
      if (!k)
        refuse("unknown kind '" + name + "': use --kind chromium (Chrome and the browsers built on Chromium) or "
               "--kind firefox (Firefox and its forks)");
      if (o.manifest_kind && o.manifest_kind != k)
        refuse("--kind is given twice, as two kinds; give the one kind of browser that reads --manifest-dir");
      o.manifest_kind = k;
    }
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
    else if (a == "--version")
      std::exit(print_version("tolvane-install-host") ? 0 : 1);
    else
      refuse("unknown option '" + std::string(a) + "' (see --help)");
  }
  std::sort(actions.begin(), actions.end());
  actions.erase(std::unique(actions.begin(), actions.end()), actions.end());
  if (actions.size() > 1)
    refuse(std::string(action_flag(actions[0])) + " and " + action_flag(actions[1]) + " exclude each other");
  if (!actions.empty())
    o.action = actions[0];
  for (const std::string& name : o.browsers)
    if (name != "all" && !find_browser(name))
      refuse("unknown browser '" + name + "': use " + browser_names() + " or all");
  o.all = std::find(o.browsers.begin(), o.browsers.end(), "all") != o.browsers.end();
  if (o.all && o.browsers.size() > 1)
    refuse("--browser all is every browser that has run here; it does not go with a --browser that names one");
  o.named = !o.all && !o.browsers.empty();
  if (o.named)
    o.browser = o.browsers.front();
  // Each ID must be of a kind that some browser named takes.
  if (o.named) {
    bool addons_taken = false, extensions_taken = false;
    for (const std::string& name : o.browsers)
      (find_browser(name)->kind->addon_ids ? addons_taken : extensions_taken) = true;
    const Kind& first = *find_browser(o.browsers.front())->kind;
    if (!extensions_taken && !o.ids.empty())
      refuse(first.wrong_id(o.browsers.front(), o.ids.front()));
    if (!addons_taken && !o.addon_ids.empty())
      refuse(first.wrong_id(o.browsers.front(), o.addon_ids.front()));
  }
  check_manifest_dir(o);
  if (o.stop_server && o.action != Action::uninstall)
    refuse("--stop-server goes with --uninstall");
  if (!o.user_data_dir.empty() && o.system)
    refuse("--user-data-dir and --system exclude each other");
  if ((!o.into.empty() || !o.launcher.empty()) && (o.action == Action::uninstall || o.action == Action::check))
    refuse(std::string("--into and --launcher serve an install or --print, not ") + action_flag(o.action));
  if (!o.user_data_dir.empty() && (o.all || o.browsers.size() > 1))
    refuse("--user-data-dir names one browser's profile; it goes with one --browser at most, not with " +
           std::string(o.all ? "--browser all" : "several"));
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

std::string where_words(const Options& o) {
  std::string words;
  for (const std::string& b : o.browsers)
    words += " --browser " + b;
  if (!o.user_data_dir.empty())
    words += " --user-data-dir " + shell_word(o.user_data_dir);
  if (!o.manifest_dir.empty())
    words += " --manifest-dir " + shell_word(o.manifest_dir) + " --kind " + std::string(o.manifest_kind->word);
  if (o.system)
    words += " --system";
  return words;
}

std::string browser_names() {
  std::string names;
  for (const Browser& b : BROWSERS)
    names += (names.empty() ? "" : ", ") + std::string(b.name);
  return names;
}

namespace {

// Whether the program of browser `b` is installed here as far as PATH tells
// (Linux: its command names, and its folder's name, which Chrome's and Edge's
// packages give their commands); false on a Mac, whose browsers lie in
// /Applications.
bool installed(const Env& env, const Browser& b) {
  const char* path = std::getenv("PATH");
  if (env.mac || !path)
    return false;
  const std::string_view words[] = {b.processes[0], b.processes[1], b.linux_.user};
  for (std::string_view all = path; !all.empty();) {
    const size_t colon = std::min(all.find(':'), all.size());
    const std::string folder(all.substr(0, colon));
    all.remove_prefix(std::min(colon + 1, all.size()));
    for (std::string_view word : words)
      if (!folder.empty() && !word.empty() && word.find('/') == std::string_view::npos &&
          is_executable_file(join_path(folder, std::string(word))))
        return true;
  }
  return false;
}

}  // namespace

std::string none_found(const Options& o, const Env& env) {
  std::string looked;
  for (const Browser& b : BROWSERS)
    if (available(env, b))
      looked += (looked.empty() ? "" : ", ") + std::string(b.name) + " (" + profile_root(env, b) + ")";
  // The names to suggest: for each kind whose IDs were given, the first
  // browser of it whose program is installed here, else its first.
  std::string names;
  std::vector<const Kind*> kinds;
  for (int pass = 0; pass < 2; ++pass)
    for (const Browser& b : BROWSERS) {
      const bool wanted = !(b.kind->addon_ids ? o.addon_ids : o.ids).empty() || (o.ids.empty() && o.addon_ids.empty());
      if (!wanted || !available(env, b) || std::find(kinds.begin(), kinds.end(), b.kind) != kinds.end() ||
          (pass == 0 && !installed(env, b)))
        continue;
      kinds.push_back(b.kind);
      names.append(" --browser ").append(b.name);
    }
  // The command to paste: this one with the browsers named.
  std::string command = self_command() + names;
  if (!o.into.empty())
    command += " --into " + shell_word(o.into);
  if (!o.launcher.empty())
    command += " --launcher " + shell_word(o.launcher);
  for (const std::string& id : o.ids)
    command += " --extension-id " + id;
  for (const std::string& id : o.addon_ids)
    command += " --extension-id " + id;
  return "no browser has run here as this user (looked for " + looked + "), so none would read a manifest yet; "
         "to install for a browser that has not run, name it (one --browser for each, from " + browser_names() +
         "): " + command;
}

std::vector<Target> choose(const Options& o, const Env& env, std::string* said) {
  std::vector<Target> out;
  if (!o.manifest_dir.empty()) {
    // An install makes the folder when it writes the manifest, as it makes a
    // named browser's; a check or an uninstall has nothing to look at.
    const bool there = is_dir(o.manifest_dir);
    if (!there && o.action != Action::install && o.action != Action::print)
      refuse("manifest folder '" + o.manifest_dir + "' does not exist: install there first, which makes it (" +
             "mkdir -p " + shell_word(o.manifest_dir) + " makes it empty)");
    Target t;
    t.kind = o.manifest_kind;
    t.user_folder = there ? real_path(o.manifest_dir) : o.manifest_dir;
    t.manifest_dir = true;
    // A folder that a browser of the table reads: one of the other kind
    // would pass over (Firefox) or stop at (Chromium) a manifest of this
    // form, so only its removal is let through.
    for (const Browser& b : BROWSERS) {
      if (!available(env, b))
        continue;
      const Target known = target_for(env, b);
      for (const std::string& folder : {known.user_folder, known.system_folder}) {
        if (folder.empty() || (folder != t.user_folder && real_path(folder) != t.user_folder))
          continue;
        if (b.kind != t.kind && o.action != Action::uninstall)
          refuse(t.user_folder + " is where " + std::string(b.name) + " reads manifests, and it is of " +
                 std::string(b.kind->name) + "'s kind, not " + std::string(t.kind->name) + "'s: it would not take "
                 "this manifest; install for it with --browser " + std::string(b.name));
        if (o.action != Action::print)
          std::printf("install-host: note: %s is where %s reads manifests: --browser %s knows its folders\n",
                      t.user_folder.c_str(), std::string(b.name).c_str(), std::string(b.name).c_str());
      }
    }
    out.push_back(t);
    return out;
  }
  if (!o.user_data_dir.empty()) {
    // An install makes a profile folder not yet there, as the browser
    // started with it would; a check or an uninstall has nothing to look at.
    if (!is_dir(o.user_data_dir) && o.action == Action::install) {
      std::error_code ec;
      std::filesystem::create_directories(o.user_data_dir, ec);
      if (ec)
        refuse("cannot make the user data folder: " + os_error(o.user_data_dir, ec.value()));
      std::printf("install-host: made the user data folder %s, as the browser started with it would\n",
                  o.user_data_dir.c_str());
    }
    if (!is_dir(o.user_data_dir))
      refuse("user data folder '" + o.user_data_dir + "' does not exist: install for it first, which makes it (" +
             "mkdir -p " + shell_word(o.user_data_dir) + " makes it empty)");
    Target t = target_for(env, *find_browser(o.browser));
    t.browser = nullptr;  // the kind stays: a profile is Chromium's, as --user-data-dir is
    t.user_folder = join_path(real_path(o.user_data_dir), "NativeMessagingHosts");
    out.push_back(t);
    return out;
  }
  if (o.named) {
    for (const std::string& name : o.browsers) {
      const Browser& b = *find_browser(name);
      if (!available(env, b))
        refuse("no " + std::string(env.mac ? "macOS" : "Linux") + " folders are known for " + name + " (" +
               (b.unknown_on.empty() ? "it has no " + std::string(env.mac ? "macOS" : "Linux") + " build"
                                     : std::string(b.unknown_on)) +
               "): if it runs here, name the folder where it reads manifests with --manifest-dir DIR --kind " +
               std::string(b.kind->word));
      if (o.system && folders(env, b).system.empty())
        refuse("no system-wide folder is known for " + name);
      out.push_back(target_for(env, b));
    }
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
