// tolvane-install-host: writes, removes and checks the native messaging host
// manifest through which a browser finds the launcher. scripts/install-host
// runs it; --help says how.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/host_exchange.h"
#include "messaging/utf8.h"
#include "server/launch_plan.h"
#include "server/layout.h"
#include "server/os_error.h"
#include "server/spawn.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;

// The browser matches this name against the manifest's own name field and its file name, NAME +
// ".json", so install, uninstall and check build both from it. Change it and manifests installed
// under the old name are no longer found by uninstall, and an extension that asks for the old name
// no longer finds a new one.
constexpr std::string_view NAME = "com.tolvane.launcher";
constexpr std::string_view DESCRIPTION = "tolvane launcher: starts, stops and queries the local tolvane server";

// What the extension reads in chrome.runtime.lastError, from Chromium's
// native_message_process_host.cc.
constexpr const char* NOT_FOUND = "Specified native messaging host not found.";
// The manifest is found and valid, but the calling extension's origin is not in allowed_origins.
// Checker reports it for an ID given with --check that the manifest lacks.
constexpr const char* FORBIDDEN = "Access to the specified native messaging host is forbidden.";
// Goes with a sound manifest whose program cannot be started: no execute permission, or a trial
// run that could not begin.
constexpr const char* FAILED_TO_START = "Failed to start native messaging host.";
// Goes with a launcher that ended without a reply, whereas IO_ERROR goes with one whose reply
// could not be read as a message.
constexpr const char* EXITED = "Native host has exited.";
constexpr const char* IO_ERROR = "Error when communicating with the native messaging host.";

// FAULTS is the answer of --check when a browser is not wired; REFUSED is the exit of refuse(),
// for bad arguments or a step that failed. A script can so tell "checked and found broken" from
// "could not do it".
constexpr int OK = 0, FAULTS = 1, REFUSED = 2;

// Where one browser reads host manifests. Folders under the per-user roots:
// macOS ~/Library/Application Support, Linux the config home. An empty folder
// is one that the browser does not have on that system.
struct Browser {
  // The word --browser takes, and the label at the head of each --check line. It must be unique,
  // since find_browser stops at the first match, and must be neither "all" nor "profile", which
  // have meanings of their own.
  std::string_view name;
  // Relative to Application Support, and also the test for whether the browser exists on macOS:
  // available() takes an empty string as no. linux_user plays the same part on Linux.
  std::string_view mac_user;      // holds NativeMessagingHosts
  // An absolute path used as it stands, unlike mac_user, to which target_for appends
  // NativeMessagingHosts. Empty when no such folder is known.
  std::string_view mac_system;    // the system-wide manifest folder itself
  std::string_view mac_profile;   // the profile root whose presence says the browser is used
  std::string_view linux_user;
  std::string_view linux_system;
  std::string_view linux_profile;
  bool chrome_config_home;        // Linux: CHROME_CONFIG_HOME before XDG_CONFIG_HOME
  // When false, parse refuses --user-data-dir for this browser, because a manifest put in the
  // profile folder would not be read.
  bool profile_folder;            // --user-data-dir moves the per-user folder
  // Empty means sandboxed_browsers has nothing to look for.
  std::string_view flatpak;       // its Flatpak app id on Linux
  // Shown beside the name in the --help list; it changes nothing in where a manifest goes.
  std::string_view standing;      // "" when verified in the browser's own source or docs
};

// Several rows share this folder, so --system with --browser all can reach one manifest path more
// than once; install writes it the first time and then just reports it.
constexpr std::string_view CHROME_MAC_SYSTEM = "/Library/Google/Chrome/NativeMessagingHosts";
constexpr std::string_view CHROME_LINUX_SYSTEM = "/etc/opt/chrome/native-messaging-hosts";
constexpr std::string_view EDGE_MAC_SYSTEM = "/Library/Microsoft/Edge/NativeMessagingHosts";
constexpr std::string_view EDGE_LINUX_SYSTEM = "/etc/opt/edge/native-messaging-hosts";

// The one table. Sources: chromium chrome/common/chrome_paths.cc,
// chrome_paths_linux.cc, chrome_paths_mac.mm and channel_info_posix.cc (Chrome,
// its channels, Chromium, CHROME_CONFIG_HOME); brave-core
// app/brave_main_delegate.cc (Brave); Microsoft's native messaging guide for
// Edge; Opera's extension docs.
constexpr Browser BROWSERS[] = {
    // chrome_paths_mac.mm, chrome_paths_linux.cc; the system folder is the stable one for every channel.
    {"chrome", "Google/Chrome", CHROME_MAC_SYSTEM, "Google/Chrome", "google-chrome", CHROME_LINUX_SYSTEM,
     "google-chrome", true, true, "com.google.Chrome", ""},
    {"chrome-beta", "Google/Chrome Beta", CHROME_MAC_SYSTEM, "Google/Chrome Beta", "google-chrome-beta",
     CHROME_LINUX_SYSTEM, "google-chrome-beta", true, true, "", ""},
    {"chrome-dev", "Google/Chrome Dev", CHROME_MAC_SYSTEM, "Google/Chrome Dev", "google-chrome-unstable",
     CHROME_LINUX_SYSTEM, "google-chrome-unstable", true, true, "com.google.ChromeDev", ""},
    {"chrome-canary", "Google/Chrome Canary", CHROME_MAC_SYSTEM, "Google/Chrome Canary", "google-chrome-canary",
     CHROME_LINUX_SYSTEM, "google-chrome-canary", true, true, "", ""},
    // chrome_paths_mac.mm, chrome_paths_linux.cc.
    {"chromium", "Chromium", "/Library/Application Support/Chromium/NativeMessagingHosts", "Chromium", "chromium",
     "/etc/chromium/native-messaging-hosts", "chromium", true, true, "org.chromium.Chromium", ""},
    // Microsoft's native messaging guide for Edge.
    {"edge", "Microsoft Edge", EDGE_MAC_SYSTEM, "Microsoft Edge", "microsoft-edge", EDGE_LINUX_SYSTEM,
     "microsoft-edge", true, true, "com.microsoft.Edge", ""},
    // macOS folders from Microsoft's guide; the Linux ones are reported by installer scripts only.
    {"edge-beta", "Microsoft Edge Beta", EDGE_MAC_SYSTEM, "Microsoft Edge Beta", "microsoft-edge-beta",
     EDGE_LINUX_SYSTEM, "microsoft-edge-beta", true, true, "",
     "unverified on Linux: reported by installer scripts only"},
    {"edge-dev", "Microsoft Edge Dev", EDGE_MAC_SYSTEM, "Microsoft Edge Dev", "microsoft-edge-dev",
     EDGE_LINUX_SYSTEM, "microsoft-edge-dev", true, true, "",
     "unverified on Linux: reported by installer scripts only"},
    // Microsoft's guide; there is no Edge Canary for Linux.
    {"edge-canary", "Microsoft Edge Canary", EDGE_MAC_SYSTEM, "Microsoft Edge Canary", "", "", "", true, true, "",
     ""},
    // brave-core app/brave_main_delegate.cc: Brave reads Chrome's folders, but
    // its own per-user folder on Linux, and ignores CHROME_CONFIG_HOME and
    // --user-data-dir for them.
    {"brave", "Google/Chrome", CHROME_MAC_SYSTEM, "BraveSoftware/Brave-Browser", "BraveSoftware/Brave-Browser",
     CHROME_LINUX_SYSTEM, "BraveSoftware/Brave-Browser", false, false, "com.brave.Browser", ""},
    // Opera's extension docs: Chrome's folders. Whether Opera reads
    // CHROME_CONFIG_HOME is not known, so it is not applied.
    {"opera", "Google/Chrome", CHROME_MAC_SYSTEM, "com.operasoftware.Opera", "google-chrome", CHROME_LINUX_SYSTEM,
     "opera", false, false, "com.opera.Opera", ""},
    // Reported by third parties only; no system-wide folder is known.
    {"vivaldi", "Vivaldi", "", "Vivaldi", "vivaldi", "", "vivaldi", false, true, "com.vivaldi.Vivaldi",
     "unverified: reported by third parties only"},
};

// What parse guarantees to the rest: browser is "all" or a name in BROWSERS, and a user_data_dir
// comes with one named browser whose profile_folder is true and without system. The code after it
// dereferences find_browser's result on the strength of this.
struct Options {
  // Bare 32-letter IDs, already checked by extension_id. An install or --print needs at least one;
  // --check may have none, and then it does not test which extensions are allowed.
  std::vector<std::string> ids;
  std::string launcher;         // as given; empty for the built one
  std::string into;
  std::string browser = "chrome";
  // Tells a typed "--browser chrome" from the default: --check without it looks at every browser
  // with a profile folder, not at chrome alone.
  bool browser_given = false;
  std::string user_data_dir;
  bool system = false;
  std::string action = "install";  // install, uninstall, print, check
};

// The environment read once, so that the folder functions depend on their arguments alone. An
// empty string stands for a variable that is unset or empty.
struct Env {
  bool mac = false;
  std::string home;
  std::string xdg_config_home;
  std::string chrome_config_home;
};

// One place a manifest goes, or is looked for, and for whom.
struct Target {
  const Browser* browser = nullptr;  // null for a --user-data-dir profile
  std::string user_folder;           // the per-user (or profile) folder
  // Kept for a --user-data-dir profile too, since --check falls back to it when the profile folder
  // holds no manifest.
  std::string system_folder;         // "" when there is none
  std::string label() const { return browser ? std::string(browser->name) : "profile"; }
};

// Ends the process on the spot, so callers need no return after it. std::exit does not unwind the
// stack: destructors of the callers' locals do not run, and what was already written to disk
// stays.
[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "install-host: %s\n", why.c_str());
  std::exit(REFUSED);
}

// A variable set to the empty string counts as unset, so XDG_CONFIG_HOME="" falls through to
// ~/.config instead of giving a path with no root.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

Env read_env() {
  Env env;
  std::string os = env_or("INSTALL_HOST_OS", "");
  // uname is asked only when INSTALL_HOST_OS gives nothing. If it fails, os stays empty and is
  // refused below with the unknown systems.
  if (os.empty()) {
    utsname u;
    os = uname(&u) == 0 ? u.sysname : "";
  }
  if (os != "Darwin" && os != "Linux")
    refuse("INSTALL_HOST_OS or the system is '" + os + "'; this knows Darwin and Linux");
  env.mac = os == "Darwin";
  env.home = env_or("HOME", "");
  env.xdg_config_home = env_or("XDG_CONFIG_HOME", "");
  env.chrome_config_home = env_or("CHROME_CONFIG_HOME", "");
  return env;
}

// The first of these that is set wins. With CHROME_CONFIG_HOME=/c and XDG_CONFIG_HOME=/x, "chrome"
// gets /c, but "brave", whose chrome_config_home is false, gets /x.
std::string config_home(const Env& env, const Browser& b) {
  if (b.chrome_config_home && !env.chrome_config_home.empty())
    return env.chrome_config_home;
  if (!env.xdg_config_home.empty())
    return env.xdg_config_home;
  return join_path(env.home, ".config");
}

std::string application_support(const Env& env) {
  return join_path(join_path(env.home, "Library"), "Application Support");
}

// Whether the browser exists on this system at all.
bool available(const Env& env, const Browser& b) { return !(env.mac ? b.mac_user : b.linux_user).empty(); }

// Where the browser keeps its own profile, which may not be where it reads manifests. On Linux
// "opera" is detected by its opera folder while its manifest goes under google-chrome, so this
// must not be used to place a manifest.
std::string profile_root(const Env& env, const Browser& b) {
  if (env.mac)
    return join_path(application_support(env), b.mac_profile);
  return join_path(config_home(env, b), b.linux_profile);
}

// Works out both folders without looking at the disk. For "chrome" on macOS with HOME=/Users/u the
// per-user one is /Users/u/Library/Application Support/Google/Chrome/NativeMessagingHosts; the
// system one is copied from the table unchanged.
Target target_for(const Env& env, const Browser& b) {
  Target t;
  t.browser = &b;
  if (env.mac) {
    t.user_folder = join_path(join_path(application_support(env), b.mac_user), "NativeMessagingHosts");
    t.system_folder = std::string(b.mac_system);
  } else {
    t.user_folder = join_path(join_path(config_home(env, b), b.linux_user), "NativeMessagingHosts");
    t.system_folder = std::string(b.linux_system);
  }
  return t;
}

// The result points into the static table, so a Target may keep it for the whole run. Null means
// an unknown name, "all" included.
const Browser* find_browser(std::string_view name) {
  for (const Browser& b : BROWSERS)
    if (b.name == name)
      return &b;
  return nullptr;
}

// stat follows links, so a link to a folder counts as one; a path that cannot be looked at counts
// as no folder.
bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The absolute, link-free form of an existing path; "" when it cannot be had.
std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Either form of the server is enough. Presence alone is tested here; whether it can be run is
// found out by check_server.
bool holds_server(const std::string& folder) {
  return path_exists(join_path(folder, "tolvane-server")) || path_exists(join_path(folder, "server.py"));
}

// The text for both ways prepare_launcher can find a folder without a server: the launcher's own
// folder, and the one given with --into.
std::string no_server(const std::string& folder) {
  return "start would have no server to run: " + folder +
         " holds neither tolvane-server nor server.py. The launcher starts the server from its own "
         "folder: put it beside the server with --into FOLDER (the folder that holds server.py or "
         "tolvane-server), or point --launcher at a launcher that already lies there";
}

// An extension ID from what was given: the ID itself, or a pasted origin.
std::string extension_id(std::string given) {
  constexpr std::string_view SCHEME = "chrome-extension://";
  if (given.rfind(SCHEME, 0) == 0) {
    // A pasted origin is 19 characters of scheme, 32 of ID and a slash, 52 in all; cutting the
    // scheme and one trailing slash leaves the 32. The slash is cut only after a scheme, so a bare
    // "ID/" is refused.
    given.erase(0, SCHEME.size());
    if (!given.empty() && given.back() == '/')
      given.pop_back();
  }
  // Chrome writes an ID as 32 half-bytes with the letters a to p in place of hexadecimal digits,
  // so a digit, a capital or a letter past p cannot belong to one. The empty string is ruled out
  // first, as all_of would accept it.
  bool letters = !given.empty() && std::all_of(given.begin(), given.end(), [](char c) { return c >= 'a' && c <= 'p'; });
  if (!letters || given.size() != 32)
    refuse("extension ID '" + given + "' is not 32 letters a-p (it has " + std::to_string(given.size()) +
           " characters); copy it from chrome://extensions with developer mode on");
  return given;
}

constexpr const char* USAGE_TEXT =
    "usage: scripts/install-host --extension-id ID [--extension-id ID ...]\n"
    "                            [--into DIR | --launcher PATH]\n"
    "                            [--browser NAME | --browser all] [--user-data-dir DIR | --system]\n"
    "                            [--print | --uninstall | --check]\n"
    "\n"
    "Writes the native messaging host manifest com.tolvane.launcher.json through which a\n"
    "browser finds the launcher, for the extensions given (an ID, or its pasted\n"
    "chrome-extension://ID/ origin).\n"
    "\n"
    "  --into DIR          copy the launcher (the built one, or --launcher's) into DIR,\n"
    "                      the launcher folder beside the server, and register it there\n"
    "  --launcher PATH     the launcher to register (default: the built one); its folder\n"
    "                      must hold tolvane-server or server.py\n"
    "  --browser NAME      the browser (default: chrome); all: every browser whose profile\n"
    "                      folder exists\n"
    "  --user-data-dir DIR a browser started with that profile folder\n"
    "  --system            the system-wide folder\n"
    "  --print             show the folder and the manifest; write nothing\n"
    "  --uninstall         remove the manifest\n"
    "  --check             say what is wrong, as the browser would see it: for the chosen\n"
    "                      browsers (default: every one whose profile folder exists),\n"
    "                      the manifest it takes, its fields, the server that start\n"
    "                      would run, and a status run of the launcher. Exits 0 only\n"
    "                      when every browser checked is wired.\n"
    "\n"
    "On Linux, Chrome, Chromium and Edge take CHROME_CONFIG_HOME before XDG_CONFIG_HOME.\n"
    "INSTALL_HOST_OS=Darwin|Linux stands in for uname.\n"
    "\n"
    "browsers:\n";

// Prints the fixed text, then a list built from BROWSERS, so a new row in the table shows up in
// the help by itself. Asked-for help goes to stdout, any other status to stderr.
[[noreturn]] void usage(int status) {
  FILE* out = status == 0 ? stdout : stderr;
  std::fputs(USAGE_TEXT, out);
  for (const Browser& b : BROWSERS) {
    // The remarks are joined with "; " only when one already stands. "edge-canary" has an empty
    // linux_user and no other remark, so it gets just "macOS only".
    std::string note = b.name == "chrome" ? "the default" : "";
    if (b.linux_user.empty())
      note += std::string(note.empty() ? "" : "; ") + "macOS only";
    if (!b.profile_folder)
      note += std::string(note.empty() ? "" : "; ") + "reads Chrome's folders where " +
              (b.name == "brave" ? "Brave does" : "it does") + "; no --user-data-dir";
    if (!b.standing.empty())
      note += std::string(note.empty() ? "" : "; ") + std::string(b.standing);
    std::fprintf(out, "  %-14s%s\n", std::string(b.name).c_str(), note.c_str());
  }
  std::exit(status);
}

// Collects the options first and judges the combinations after the loop, so their order on the
// command line does not matter. Errors in a single word, and --help, end the run as soon as that
// word is reached.
Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> actions;
  // Takes the next word as the option's value and moves i past it, so the loop does not read it
  // again as an option. The word is taken as it is, even if it begins with a dash.
  auto value = [&](int& i, const char* what) -> std::string {
    if (i + 1 >= argc)
      refuse(std::string(argv[i]) + " needs " + what);
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--extension-id")
      o.ids.push_back(extension_id(value(i, "an ID")));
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
    else if (a == "--uninstall" || a == "--print" || a == "--check")
      actions.emplace_back(a.substr(2));
    else if (a == "-h" || a == "--help")
      usage(0);
    else
      refuse("unknown option '" + std::string(a) + "' (see --help)");
  }
  // Sorting and dropping duplicates lets "--check --check" pass as one action, while two different
  // ones are refused and named in alphabetical order, however they were typed.
  std::sort(actions.begin(), actions.end());
  actions.erase(std::unique(actions.begin(), actions.end()), actions.end());
  if (actions.size() > 1)
    refuse("--" + actions[0] + " and --" + actions[1] + " exclude each other");
  if (!actions.empty())
    o.action = actions[0];
  // Must come before the --user-data-dir test below, which dereferences find_browser's result;
  // that test also relies on "all" having been refused with --user-data-dir just before it.
  if (o.browser != "all" && !find_browser(o.browser)) {
    std::string names;
    for (const Browser& b : BROWSERS)
      names += (names.empty() ? "" : ", ") + std::string(b.name);
    refuse("unknown browser '" + o.browser + "': use " + names + " or all");
  }
  if (!o.user_data_dir.empty() && o.system)
    refuse("--user-data-dir and --system exclude each other");
  // These two choose which launcher gets registered, and neither removing nor checking a manifest
  // registers one. Refusing them is clearer than ignoring them.
  if ((!o.into.empty() || !o.launcher.empty()) && (o.action == "uninstall" || o.action == "check"))
    refuse("--into and --launcher serve an install or --print, not --" + o.action);
  if (!o.user_data_dir.empty() && o.browser == "all")
    refuse("--user-data-dir names one browser's profile; it does not go with --browser all");
  if (!o.user_data_dir.empty()) {
    const Browser* b = find_browser(o.browser);
    if (!b->profile_folder)
      refuse("--browser " + o.browser + " reads Chrome's folders, which --user-data-dir does not move; "
             "install without --user-data-dir");
  }
  return o;
}

// The targets chosen by --browser and --user-data-dir; for "all", those whose
// profile root exists. *said lists how "all" chose.
std::vector<Target> choose(const Options& o, const Env& env, bool all_by_default, std::string* said) {
  std::vector<Target> out;
  // A profile folder settles the target by itself, so this comes before the choice of "all". With
  // --check --user-data-dir and no --browser, that one profile is checked and not every browser.
  if (!o.user_data_dir.empty()) {
    if (!is_dir(o.user_data_dir))
      refuse("user data folder '" + o.user_data_dir + "' does not exist");
    // Taken from the browser for the sake of its system folder; the label and the per-user folder
    // are then replaced. The null browser makes label() say "profile", which the messages and
    // Checker go by.
    Target t = target_for(env, *find_browser(o.browser));
    t.browser = nullptr;
    // Resolved to an absolute path, so that the messages name the same folder wherever the command
    // was started from. is_dir above has shown that it exists.
    t.user_folder = join_path(real(o.user_data_dir), "NativeMessagingHosts");
    out.push_back(t);
    return out;
  }
  // The caller sets all_by_default: check passes true, install and uninstall pass false. Writing
  // or removing for every browser therefore has to be asked for, while looking at them all does
  // not.
  const bool all = o.browser == "all" || (all_by_default && !o.browser_given);
  if (!all) {
    const Browser& b = *find_browser(o.browser);
    if (!available(env, b))
      refuse(o.browser + " has no " + std::string(env.mac ? "macOS" : "Linux") + " build");
    // Without this an empty system folder of the named browser would be taken for a place to write
    // to.
    if (o.system && (env.mac ? b.mac_system : b.linux_system).empty())
      refuse("no system-wide folder is known for " + o.browser);
    out.push_back(target_for(env, b));
    return out;
  }
  // Goes through the table in order and may find nothing. The empty result is left to the caller:
  // install refuses, check reports a fault, and uninstall has nothing to do and returns OK.
  for (const Browser& b : BROWSERS) {
    if (!available(env, b) || !is_dir(profile_root(env, b)))
      continue;
    out.push_back(target_for(env, b));
    *said += (said->empty() ? "" : ", ") + std::string(b.name) + " (" + profile_root(env, b) + ")";
  }
  return out;
}

// Snap and Flatpak browsers that are present, and what they mean, one line each.
std::vector<std::string> sandboxed_browsers(const Env& env) {
  std::vector<std::string> notes;
  // Both kinds of package looked for below belong to Linux.
  if (env.mac)
    return notes;
  const std::string snap = join_path(env.home, "snap/chromium/common/chromium");
  if (is_dir(snap))
    notes.push_back("Ubuntu's Chromium snap is here (" + snap + "): it reads " + snap +
                    "/NativeMessagingHosts, but its strict confinement blocks starting host programs, "
                    "so the launcher cannot run from it; use a Chromium or Chrome that is not a snap");
  for (const Browser& b : BROWSERS) {
    if (b.flatpak.empty())
      continue;
    const std::string config = join_path(join_path(join_path(join_path(env.home, ".var/app"), b.flatpak), "config"),
                                         b.linux_profile);
    // Looks for the app's folder and not for the profile inside it, so the note also appears for a
    // Flatpak browser that has no profile yet; the path in the note may then not exist.
    if (!is_dir(join_path(join_path(env.home, ".var/app"), b.flatpak)))
      continue;
    notes.push_back("a Flatpak " + std::string(b.name) + " (" + std::string(b.flatpak) + ") is here: it reads " +
                    config + "/NativeMessagingHosts and runs hosts inside its sandbox, where the launcher "
                    "cannot start the server; the only way out, flatpak-spawn --host with "
                    "--talk-name=org.freedesktop.Flatpak, is a full sandbox escape");
  }
  return notes;
}

std::string manifest_text(const std::string& launcher, const std::vector<std::string>& ids) {
  // ordered_json keeps the keys in the order they are set here, where plain json would sort them
  // by name.
  nlohmann::ordered_json m;
  m["name"] = NAME;
  m["description"] = DESCRIPTION;
  m["path"] = launcher;
  m["type"] = "stdio";
  m["allowed_origins"] = nlohmann::ordered_json::array();
  for (const std::string& id : ids) {
    std::string origin = "chrome-extension://" + id + "/";
    // An ID given twice, or once bare and once as a pasted origin, becomes the same origin and is
    // listed once. The order of first appearance is kept.
    if (std::find(m["allowed_origins"].begin(), m["allowed_origins"].end(), origin) == m["allowed_origins"].end())
      m["allowed_origins"].push_back(origin);
  }
  return m.dump(2) + "\n";
}

// Writes `text` to `path` through a temporary file beside it, renamed over it.
bool replace_file(const std::string& path, const std::string& text, mode_t mode, std::string* err) {
  // The name is hidden and carries the process ID: for x.json in /a and process 4321 it is
  // /a/.x.json.4321. It must lie in the same folder because rename does not work across file
  // systems; a browser reading the path then sees the old file or the new one, never half of one.
  const std::string temporary = join_path(parent_folder(path), "." + fs::path(path).filename().string() + "." +
                                                                   std::to_string(getpid()));
  // Private until it is complete. O_TRUNC empties a leftover of the same name, from a run that had
  // this process ID and died before its rename.
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = os_error(temporary, errno);
    return false;
  }
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int error = ok ? 0 : errno;
  // fchmod sets the mode exactly, where a mode given to open would be cut by the umask. With umask
  // 077, a 0644 manifest in a system-wide folder would otherwise be unreadable to other users.
  if (ok && fchmod(fd, mode) != 0)
    ok = false, error = errno;
  // close is called whether or not the write went well, so the descriptor is not leaked, but its
  // own error counts only if none came before: the first failure is the one reported. Some file
  // systems report a failed write only here.
  if (close(fd) != 0 && ok)
    ok = false, error = errno;
  // The last step, after content and mode are right. It replaces whatever has the name; if that is
  // a symbolic link, the link itself is replaced and not the file it points to.
  if (ok && rename(temporary.c_str(), path.c_str()) != 0)
    ok = false, error = errno;
  // On any failure the temporary file is removed and the old file at path is left as it was.
  if (!ok) {
    unlink(temporary.c_str());
    *err = os_error(path, error);
  }
  return ok;
}

// Copies the file `from` whole to `path`, executable, through a temporary file.
bool copy_executable(const std::string& from, const std::string& path, std::string* err) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *err = os_error(from, errno);
    return false;
  }
  // The source is read to its end before the target is touched, so a read error leaves the target
  // as it was.
  std::string bytes;
  char buf[65536];
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0)
    bytes.append(buf, static_cast<size_t>(n));
  // Saved before close, which may change errno.
  int error = n < 0 ? errno : 0;
  close(in);
  if (error) {
    *err = os_error(from, error);
    return false;
  }
  // Putting a new file under the name, instead of writing into the old one, also works while the
  // old launcher is running: that process keeps the file it started from.
  return replace_file(path, bytes, 0755, err);
}

// The launcher to register: its absolute path, copied --into a folder when
// asked and `write` allows.
std::string prepare_launcher(const Options& o, bool write) {
  // The result is the path that goes into the manifest, so it must be absolute. Each test ends in
  // refuse, and a folder with no server in it is refused before anything is copied.
  std::string err;
  std::string built;
  std::string source = o.launcher;
  if (source.empty()) {
    std::string here = executable_folder(&err);
    if (here.empty())
      refuse("cannot find the built launcher: " + err);
    built = join_path(here, "tolvane-launcher");
    // built and source are equal only for the default launcher; the message below uses that to
    // suggest make, which would not help with a path the user gave.
    source = built;
  }
  if (!path_exists(source))
    refuse("launcher '" + source + "' does not exist" + (source == built ? " (build it with 'make')" : ""));
  if (!is_executable_file(source))
    refuse("launcher '" + source + "' is not an executable file");
  if (o.into.empty()) {
    // Links are followed to the end here, because the server is looked for beside the real
    // launcher and not beside a link to it.
    const std::string folder = parent_folder(real(source));
    if (!holds_server(folder))
      refuse(no_server(folder));
    // The folder is resolved but the last name is kept. If /opt/bin/tl links to
    // /srv/t/tolvane-launcher, the server is looked for in /srv/t while /opt/bin/tl is registered,
    // so the link can later be pointed elsewhere without a new install.
    std::string absolute = real(parent_folder(fs::absolute(source).string()));
    return join_path(absolute, fs::path(source).filename().string());
  }
  if (!is_dir(o.into))
    refuse("launcher folder '" + o.into + "' does not exist");
  const std::string folder = real(o.into);
  if (!holds_server(folder))
    refuse(no_server(folder));
  const std::string target = join_path(folder, "tolvane-launcher");
  // For --print the path is worked out and nothing is copied. A launcher that is already the
  // target, directly or through a link, is not copied onto itself; a target that does not exist
  // yet resolves to "", which differs from the source.
  if (!write || real(source) == real(target))
    return target;
  if (!copy_executable(source, target, &err))
    refuse("cannot copy the launcher: " + err);
  std::printf("install-host: copied %s to %s\n", source.c_str(), target.c_str());
  return target;
}

std::string folder_of(const Target& t, const Options& o) { return o.system ? t.system_folder : t.user_folder; }

std::string who(const Target& t, const Options& o) {
  return t.browser ? "for " + t.label() : "for the browser profile " + o.user_data_dir;
}

// Serves --print as well, which takes the same path through every test but copies and writes
// nothing. The launcher is put in place before the first manifest that names it.
int install(const Options& o, const Env& env) {
  if (o.ids.empty())
    refuse("give the extension's ID with --extension-id (repeat it for several extensions)");
  std::string said;
  std::vector<Target> targets = choose(o, env, false, &said);
  if (targets.empty())
    refuse("--browser all found no browser profile folder; name the browser with --browser");
  if (!said.empty() && o.action != "print")
    std::printf("install-host: found %s\n", said.c_str());
  const std::string launcher = prepare_launcher(o, o.action != "print");
  // Checked before manifest_text, since the JSON library throws when it has to dump a string that
  // is not UTF-8.
  if (!valid_utf8(launcher))
    refuse("launcher path '" + launcher + "' is not UTF-8, which a manifest cannot hold");
  const std::string text = manifest_text(launcher, o.ids);
  std::vector<std::string> done;
  // One text serves every target. A failure ends the run at once, and manifests already written
  // for earlier targets stay.
  for (const Target& t : targets) {
    const std::string folder = folder_of(t, o);
    if (o.action == "print") {
      std::printf("folder: %s\n%s", folder.c_str(), text.c_str());
      continue;
    }
    const std::string manifest = join_path(folder, std::string(NAME) + ".json");
    // Browsers can share a folder: on macOS "chrome", "brave" and "opera" all lead to
    // Google/Chrome/NativeMessagingHosts. The file is written for the first of them, and the line
    // below is still printed for each.
    if (std::find(done.begin(), done.end(), manifest) == done.end()) {
      std::error_code ec;
      // Makes missing parent folders too, as when a browser has not been started yet; a folder
      // that is already there is no error.
      fs::create_directories(folder, ec);
      std::string err;
      if (ec)
        refuse("cannot create it: " + os_error(folder, ec.value()));
      if (!replace_file(manifest, text, 0644, &err))
        refuse("cannot write " + manifest + ": " + err);
      done.push_back(manifest);
    }
    std::printf("install-host: installed %s %s, launcher %s\n", manifest.c_str(), who(t, o).c_str(),
                launcher.c_str());
  }
  for (const std::string& note : sandboxed_browsers(env))
    std::printf("install-host: note: %s\n", note.c_str());
  return OK;
}

// Removes the manifest and leaves the launcher where it is. A manifest that is not there is
// reported and is no failure, so a second run also returns OK, as does the second of two browsers
// that share a folder.
int uninstall(const Options& o, const Env& env) {
  std::string said;
  for (const Target& t : choose(o, env, false, &said)) {
    const std::string manifest = join_path(folder_of(t, o), std::string(NAME) + ".json");
    struct stat st;
    // lstat looks at the link itself, so a manifest that is a dangling link is still seen and
    // removed; stat would say it does not exist.
    if (lstat(manifest.c_str(), &st) != 0) {
      std::printf("install-host: nothing to remove: %s does not exist\n", manifest.c_str());
      continue;
    }
    if (unlink(manifest.c_str()) != 0)
      refuse("cannot remove it: " + os_error(manifest, errno));
    std::printf("install-host: removed %s\n", manifest.c_str());
  }
  return OK;
}

// --check: findings for one target, one line each; false when it is not wired.
struct Checker {
  // References to the caller's objects, which must outlive the Checker. check() fills these
  // members by position, so their order here matters.
  const Options& o;
  const Env& env;
  std::string label;
  // Starts true and is turned false by fault() alone; notes and warnings leave it as it is.
  bool wired = true;

  void ok(const std::string& what) { std::printf("%s: ok: %s\n", label.c_str(), what.c_str()); }
  void note(const std::string& what) { std::printf("%s: note: %s\n", label.c_str(), what.c_str()); }
  void warn(const std::string& what) { std::printf("%s: warning: %s\n", label.c_str(), what.c_str()); }
  // A fault, how to fix it, and what the extension is told.
  void fault(const std::string& what, const std::string& fix, const char* last_error) {
    // Any fault counts against the browser, but the checking goes on unless the caller returns.
    // last_error is null where none of the browser's own messages is known to fit, and the bracket
    // is then left out.
    wired = false;
    std::printf("%s: FAULT: %s; %s", label.c_str(), what.c_str(), fix.c_str());
    if (last_error)
      std::printf(" (the extension gets \"%s\")", last_error);
    std::printf("\n");
  }

  // The advice must lead back to the same place: a profile is named by its folder and a browser by
  // its table name. LAUNCHER_FOLDER and ID are left for the user to fill in.
  std::string reinstall() const {
    std::string line = "scripts/install-host --into LAUNCHER_FOLDER";
    line += label == "profile" ? " --user-data-dir " + o.user_data_dir : " --browser " + label;
    return "rewrite it: " + line + " --extension-id ID";
  }

  // Goes in the order the browser would: find the manifest, read it, judge its fields, then the
  // program, the server and a real run. A step that later ones depend on returns at its first
  // fault; independent field faults are gathered, so that one run shows them together.
  void check(const Target& t) {
    // The per-user (or profile) folder first, then the system one; the first
    // manifest that exists wins, broken or not.
    const std::string file = std::string(NAME) + ".json";
    std::string manifest, where;
    // manifest.empty() makes the first hit final: once the per-user file exists, the system one is
    // not looked at, even if the first turns out to be broken.
    for (const auto& [folder, kind] : {std::pair{t.user_folder, "per user"}, std::pair{t.system_folder, "system"}}) {
      if (!folder.empty() && manifest.empty() && path_exists(join_path(folder, file)))
        manifest = join_path(folder, file), where = kind;
    }
    if (manifest.empty()) {
      std::string looked = join_path(t.user_folder, file);
      if (!t.system_folder.empty())
        looked += " nor " + join_path(t.system_folder, file);
      return fault("no manifest: neither " + looked + " exists",
                   "install one: scripts/install-host --into LAUNCHER_FOLDER --extension-id ID" +
                       (label == "profile" ? " --user-data-dir " + o.user_data_dir : " --browser " + label),
                   NOT_FOUND);
    }
    ok("the browser takes " + manifest + " (" + where + ")");
    std::string text;
    {
      int fd = open(manifest.c_str(), O_RDONLY | O_CLOEXEC);
      char buf[4096];
      ssize_t n;
      while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
      // errno still belongs to open here, since the loop above makes no call when fd is negative.
      if (fd < 0)
        return fault(os_error(manifest, errno), "make it readable", NOT_FOUND);
      close(fd);
    }
    // The false turns exceptions off: bad JSON gives a discarded value, which the next test
    // catches along with valid JSON that is not an object. An empty file ends up there too.
    nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object())
      return fault(manifest + " is not a JSON object", reinstall(), NOT_FOUND);
    ok("it parses as JSON");
    bool fields = true;
    // A name that is missing or not a string is treated as "", so the comparison below reports it
    // like a wrong one. contains comes first because operator[] on a non-const json would add the
    // missing key.
    const std::string name = m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "";
    if (name != NAME) {
      fields = false;
      fault("its name is '" + name + "', not '" + std::string(NAME) + "' as its file's name says", reinstall(),
            NOT_FOUND);
    }
    if (!m.contains("description") || !m["description"].is_string() || m["description"].get<std::string>().empty()) {
      fields = false;
      fault("its description is missing or empty", reinstall(), NOT_FOUND);
    }
    if (!m.contains("type") || m["type"] != "stdio") {
      fields = false;
      fault("its type is not \"stdio\"", reinstall(), NOT_FOUND);
    }
    const std::string path = m.contains("path") && m["path"].is_string() ? m["path"].get<std::string>() : "";
    if (path.empty() || path.front() != '/') {
      // Returns where the field faults above go on, since without a usable path there is no
      // program to examine. Faults in allowed_origins then show up only on the next run.
      return fault("its path '" + path + "' is not absolute", reinstall(), NOT_FOUND);
    }
    std::vector<std::string> origins;
    bool origins_ok = m.contains("allowed_origins") && m["allowed_origins"].is_array() && !m["allowed_origins"].empty();
    if (!origins_ok)
      fault("it allows no extension (allowed_origins is missing or empty)", reinstall(), NOT_FOUND);
    // The range is evaluated once, before the first pass, so setting origins_ok to false inside
    // the loop does not cut it short and each bad origin gets its own line.
    for (const auto& entry : origins_ok ? m["allowed_origins"] : nlohmann::json::array()) {
      // An entry that is not a string is kept as its JSON text, so a number 42 is reported as the
      // malformed origin '42' instead of making get throw.
      const std::string origin = entry.is_string() ? entry.get<std::string>() : entry.dump();
      origins.push_back(origin);
      if (well_formed_origin(origin))
        continue;
      origins_ok = false;
      // The wildcard is tested first. 51 characters are the 19 of the scheme and 32 of an ID, so
      // an entry of that length with no slash at its end most likely lacks just the slash;
      // anything else gets the general wording.
      std::string why = origin.find('*') != std::string::npos ? "holds a wildcard, which Chrome refuses"
                        : origin.size() == 51 && origin.back() != '/' ? "lacks its trailing slash"
                                                                       : "is not chrome-extension://ID/";
      fault("allowed origin '" + origin + "' " + why, reinstall(), NOT_FOUND);
    }
    for (const std::string& id : o.ids) {
      const std::string origin = "chrome-extension://" + id + "/";
      if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
        origins_ok = false;
        fault("extension " + id + " is not among allowed_origins",
              "add it: scripts/install-host --extension-id " + id + " (with every other ID it should allow)",
              FORBIDDEN);
      }
    }
    // The faults are already printed and wired is false. Past this point origins holds at least
    // one well-formed entry, on which origins.front() below relies.
    if (!fields || !origins_ok)
      return;
    ok("name, description, type and allowed_origins are as Chrome wants them");
    if (!path_exists(path))
      return fault("its path " + path + " does not exist", reinstall(), NOT_FOUND);
    if (!is_executable_file(path))
      return fault(path + " is not an executable file", "make it one: chmod +x " + path, FAILED_TO_START);
    ok("its path " + path + " is an executable file");

    // The folder of the file at the end of all links. If the path /opt/bin/tl links to
    // /srv/t/tolvane-launcher, folder is /srv/t and differs from /opt/bin, which gives the note; a
    // link among the parent folders is resolved on both sides and gives none.
    const std::string folder = parent_folder(real(path));
    if (folder != real(parent_folder(path)))
      note("the path is a symbolic link: the launcher folder, with its server, PID file and log, is " + folder +
           ", not " + parent_folder(path));
    // Without a server that can be run, check_server has reported the fault, and the trial run is
    // skipped.
    if (!check_server(folder))
      return;
    run_launcher(path, folder, origins.front());
  }

  static bool well_formed_origin(const std::string& origin) {
    constexpr std::string_view SCHEME = "chrome-extension://";
    // 33 is the ID and its slash, 52 characters in all with the scheme. The length is tested
    // first, so back() and the range below, which leaves out the scheme and the slash, cannot run
    // outside the string.
    if (origin.size() != SCHEME.size() + 33 || origin.rfind(SCHEME, 0) != 0 || origin.back() != '/')
      return false;
    return std::all_of(origin.begin() + SCHEME.size(), origin.end() - 1, [](char c) { return c >= 'a' && c <= 'p'; });
  }

  // Which server command start would pick, and whether its program can run.
  bool check_server(const std::string& folder) {
    // The project folder is the parent of the launcher folder: for /srv/p/launcher the virtual
    // environment's Python is looked for at /srv/p/.venv/bin/python.
    const std::string repo = parent_folder(folder);
    const std::string script = join_path(folder, "server.py");
    const std::string venv = join_path(join_path(join_path(repo, ".venv"), "bin"), "python");
    // The same planning function that start uses, so the check cannot drift from what start does.
    const std::vector<std::string> command = plan_server_cmd(join_path(folder, "tolvane-server"), venv, script);
    // A command of more than one word is an interpreter with the script as its argument, so the
    // script must exist. A command of one word is the server program itself, which the tests below
    // look at.
    if (command.size() > 1 && !path_exists(script)) {
      fault(folder + " holds neither tolvane-server nor server.py: start would have no server to run",
            "put the launcher beside the server: scripts/install-host --into THE_SERVERS_FOLDER", nullptr);
      return false;
    }
    std::string line;
    for (const std::string& word : command)
      line += (line.empty() ? "" : " ") + word;
    std::string err;
    // The search uses the PATH of this shell, which can differ from the one the browser hands to
    // the launcher; hence "on this PATH" in the fault and the warning below.
    const std::string program = find_program(command.front(), std::getenv("PATH"), repo, &err);
    if (program.empty()) {
      fault("start would run " + line + ", but " + err + " on this PATH",
            "install python3, or give the project " + venv + " or a tolvane-server", nullptr);
      return false;
    }
    if (!is_executable_file(program)) {
      fault(program + " is not an executable file", "chmod +x " + program, nullptr);
      return false;
    }
    // A program that differs from the word in the plan was found by a search. The result then
    // depends on PATH, so the place found is shown.
    const bool searched = program != command.front();
    ok("start runs " + line + (searched ? " (here " + program + ")" : ""));
    if (searched && env.mac)
      warn("a Chrome started from the Dock or Finder has launchd's PATH /usr/bin:/bin:/usr/sbin:/sbin, where "
           "python3 is /usr/bin/python3 (the Command Line Tools' Python, or a stub that only offers to install "
           "them); give the project " + venv + " or a tolvane-server");
    return true;
  }

  // A status run of the launcher as the browser makes it.
  void run_launcher(const std::string& path, const std::string& folder, const std::string& origin) {
    // The launcher gets the caller's origin as its argument, as Chrome passes it to a host, and
    // one status message. The limit of ten seconds keeps a launcher that hangs from hanging the
    // check.
    Exchange x = exchange_with_host({path, origin}, folder, R"({"command": "status"})", std::chrono::seconds(10));
    // A negative exit_status means that the launcher did not exit by itself, and the signal is
    // named instead.
    const std::string ended = x.exit_status >= 0 ? "exit status " + std::to_string(x.exit_status)
                                                 : "killed by signal " + std::to_string(x.signal);
    using End = Exchange::End;
    switch (x.end) {
      case End::replied:
        // A good reply is not enough: a launcher that answers and then ends with a non-zero status
        // is a fault. No browser message goes with it, as the extension has its reply by then.
        if (x.exit_status == 0)
          return ok("the launcher answers status: " + x.body + ", " + ended);
        return fault("the launcher answered " + x.body + " but ended with " + ended,
                     "rebuild and reinstall it", nullptr);
      case End::no_reply:
        return fault("the launcher gave no reply to a status message (" + ended + ")",
                     "rebuild it and install it again with --into", EXITED);
      case End::malformed:
        return fault("the launcher's reply is malformed: " + x.problem + " (" + ended + ")",
                     "rebuild it and install it again with --into", IO_ERROR);
      case End::timed_out:
        return fault("the launcher did not end within 10 s of a status message", "rebuild it", nullptr);
      case End::not_run:
        return fault("the launcher cannot run: " + x.problem, "rebuild it and install it again with --into",
                     FAILED_TO_START);
    }
  }
};

int check(const Options& o, const Env& env) {
  std::string said;
  std::vector<Target> targets = choose(o, env, true, &said);
  for (const std::string& n : sandboxed_browsers(env))
    std::printf("note: %s\n", n.c_str());
  // With no target the loop below would run zero times and all_wired would stay true, so finding
  // nothing is made a fault of its own.
  if (targets.empty()) {
    std::printf("FAULT: no browser profile folder found; name the browser with --browser\n");
    return FAULTS;
  }
  bool all_wired = true;
  for (const Target& t : targets) {
    // A fresh Checker for each target, so a fault in one browser does not mark the next as not
    // wired.
    Checker c{o, env, t.label()};
    c.check(t);
    // c.check has already run by this point, so a fault in one browser does not stop the others
    // from being checked.
    all_wired = all_wired && c.wired;
  }
  std::printf("%s\n", all_wired ? "install-host: every browser checked is wired"
                                : "install-host: some browser checked is not wired (FAULT lines above)");
  return all_wired ? OK : FAULTS;
}

}  // namespace

int main(int argc, char** argv) {
  // Parsed before the environment is read, so --help and errors in the options come out even on a
  // system that read_env refuses.
  Options o = parse(argc, argv);
  Env env = read_env();
  if (o.action == "uninstall")
    return uninstall(o, env);
  if (o.action == "check")
    return check(o, env);
  // Both "install" and "print" end up here; install tells them apart by o.action.
  return install(o, env);
}
