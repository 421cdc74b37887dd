#include "tools/install_host/browsers.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "server/launch_plan.h"
#include "server/layout.h"
#include "tools/install_host/home.h"
#include "tools/install_host/options.h"

namespace tolvane::install_host {

namespace {

constexpr std::string_view CHROME_MAC_SYSTEM = "/Library/Google/Chrome/NativeMessagingHosts";
constexpr std::string_view CHROME_LINUX_SYSTEM = "/etc/opt/chrome/native-messaging-hosts";
constexpr std::string_view EDGE_MAC_SYSTEM = "/Library/Microsoft/Edge/NativeMessagingHosts";
constexpr std::string_view EDGE_LINUX_SYSTEM = "/etc/opt/edge/native-messaging-hosts";
constexpr std::string_view LINUX_MOZILLA_SYSTEM = "/usr/lib/mozilla/native-messaging-hosts";
constexpr std::string_view LINUX_MOZILLA_SYSTEM_LIB64 = "/usr/lib64/mozilla/native-messaging-hosts";

// The one table, as data. Sources: chromium chrome/common/chrome_paths.cc,
// chrome_paths_linux.cc, chrome_paths_mac.mm and channel_info_posix.cc (Chrome,
// its channels, Chromium, CHROME_CONFIG_HOME); brave-core
// app/brave_main_delegate.cc (Brave); Microsoft's native messaging guide for
// Edge; Opera's extension docs.
const Browser TABLE[] = {
    // chrome_paths_mac.mm, chrome_paths_linux.cc; the system folder is the stable one for every channel.
    {"chrome", "Google/Chrome", CHROME_MAC_SYSTEM, "Google/Chrome", "google-chrome", CHROME_LINUX_SYSTEM,
     "google-chrome", true, true, "com.google.Chrome", ""},
    {"chrome-beta", "Google/Chrome Beta", CHROME_MAC_SYSTEM, "Google/Chrome Beta", "google-chrome-beta",
     CHROME_LINUX_SYSTEM, "google-chrome-beta", true, true, "", ""},
    {"chrome-dev", "Google/Chrome Dev", CHROME_MAC_SYSTEM, "Google/Chrome Dev", "google-chrome-unstable",
     CHROME_LINUX_SYSTEM, "google-chrome-unstable", true, true, "com.google.ChromeDev", ""},
    {"chrome-canary", "Google/Chrome Canary", CHROME_MAC_SYSTEM, "Google/Chrome Canary", "google-chrome-canary",
     CHROME_LINUX_SYSTEM, "google-chrome-canary", true, true, "", ""},
    // chrome_paths_mac.mm, chrome_paths_linux.cc: Chrome for Testing is not
    // Google-branded there, so its system folder is Chromium's.
    {"chrome-for-testing", "Google/Chrome for Testing", "/Library/Application Support/Chromium/NativeMessagingHosts",
     "Google/Chrome for Testing", "google-chrome-for-testing", "/etc/chromium/native-messaging-hosts",
     "google-chrome-for-testing", true, true, "", ""},
    // The Chrome snap's launcher sets CHROME_CONFIG_HOME=$SNAP_USER_COMMON
    // (chrome_paths_linux.cc names the snap's build.py for it). No system
    // folder is known inside the snap.
    {"chrome-snap", "", "", "", "snap/google-chrome/common/google-chrome", "",
     "snap/google-chrome/common/google-chrome", false, true, "",
     "unverified: read from Chromium's source, not tried with the snap", true},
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
    // Opera's extension docs: Chrome's folders, on both systems, its Flatpak's
    // within its sandbox too. Whether Opera reads CHROME_CONFIG_HOME is not
    // known, so it is not applied; not tried with Opera itself.
    {"opera", "Google/Chrome", CHROME_MAC_SYSTEM, "com.operasoftware.Opera", "google-chrome", CHROME_LINUX_SYSTEM,
     "opera", false, false, "com.opera.Opera", "from Opera's extension docs; not tried"},
    // Reported by third parties only; no system-wide folder is known.
    {"vivaldi", "Vivaldi", "", "Vivaldi", "vivaldi", "", "vivaldi", false, true, "com.vivaldi.Vivaldi",
     "unverified: reported by third parties only"},
    // Firefox: toolkit/xre/nsXREDirProvider.cpp (XREUserNativeManifests: the
    // home's Mozilla or .mozilla, HOME from the environment on Linux and the
    // user's Application Support on a Mac; XRESysNativeManifests:
    // GetSystemParentDirectory) and toolkit/components/extensions/
    // NativeManifests.sys.mjs (TYPES: native-messaging-hosts on Linux,
    // NativeMessagingHosts on a Mac). No folder depends on the application's
    // name, so ESR, Developer Edition and Nightly read the same ones; nor on
    // the profile (-profile moves none). Firefox ESR 153's lookups confirmed
    // under strace: ~/.mozilla/native-messaging-hosts though its profiles lie
    // in ~/.config/mozilla/firefox, then /usr/lib/mozilla (Debian's build).
    {"firefox", "Mozilla", "/Library/Application Support/Mozilla/NativeMessagingHosts", "Firefox", ".mozilla",
     LINUX_MOZILLA_SYSTEM, ".mozilla/firefox", false, false, "org.mozilla.firefox", "", true, true},
};


}  // namespace

const std::span<const Browser> BROWSERS = TABLE;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// A folder from the environment that a browser would take: refused when it is
// relative, or empty where `empty_counts` (the browser then takes "").
std::string absolute_env(const char* name, bool empty_counts) {
  const char* value = std::getenv(name);
  if (!value)
    return {};
  if (!*value && !empty_counts)
    return {};
  if (*value != '/')
    refuse(std::string(name) + " is '" + value + "', not an absolute path: the browser would look for its " +
           "manifests relative to whatever folder it was started from; set it to an absolute path, or unset it");
  return value;
}

}  // namespace

Env read_env() {
  Env env;
  std::string os = env_or("INSTALL_HOST_OS", "");
  if (os.empty()) {
    utsname u;
    os = uname(&u) == 0 ? u.sysname : "";
  }
  if (os != "Darwin" && os != "Linux")
    refuse("INSTALL_HOST_OS or the system is '" + os + "'; this knows Darwin and Linux");
  env.mac = os == "Darwin";
  const char* home = std::getenv("HOME");
  const std::string browsers = browser_home();
  if (env.mac && !browsers.empty()) {
    // The browser's NSHomeDirectory: CFFIXED_USER_HOME, else the user database, not $HOME.
    if (home && browsers != home)
      std::printf("install-host: note: the home folder is %s, as the browser finds it (CFFIXED_USER_HOME, else "
                  "the user database), not $HOME (%s)\n", browsers.c_str(), home);
    env.home = browsers;
  } else {
    if (!home || !*home)
      refuse("HOME is unset or empty: the browser's folders lie under the home folder; set HOME");
    if (*home != '/')
      refuse(std::string("HOME is '") + home + "', not an absolute path; set HOME to your home folder");
    env.home = home;
  }
  // Empty, XDG_CONFIG_HOME is unset to the browser; CHROME_CONFIG_HOME is taken as it is.
  env.xdg_config_home = absolute_env("XDG_CONFIG_HOME", false);
  if (std::getenv("CHROME_CONFIG_HOME") && !*std::getenv("CHROME_CONFIG_HOME"))
    refuse("CHROME_CONFIG_HOME is set but empty: Chrome, Chromium and Edge would look for their manifests "
           "relative to whatever folder they were started from; unset it or set it to an absolute path");
  env.chrome_config_home = absolute_env("CHROME_CONFIG_HOME", true);
  return env;
}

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

bool available(const Env& env, const Browser& b) { return !(env.mac ? b.mac_user : b.linux_user).empty(); }

namespace {

// Firefox on Linux keeps its profiles in ~/.mozilla/firefox where that
// folder exists, else under the config home (as Firefox ESR 153 does).
std::string mozilla_config_root(const Env& env, const Browser& b) {
  return join_path(config_home(env, b), "mozilla/firefox");
}

}  // namespace

std::string profile_root(const Env& env, const Browser& b) {
  if (env.mac)
    return join_path(application_support(env), b.mac_profile);
  const std::string root = join_path(b.home_relative ? env.home : config_home(env, b), b.linux_profile);
  if (b.mozilla && !path_exists(join_path(root, "profiles.ini")) &&
      path_exists(join_path(mozilla_config_root(env, b), "profiles.ini")))
    return mozilla_config_root(env, b);
  return root;
}

bool profile_used(const Env& env, const Browser& b) {
  const std::string root = profile_root(env, b);
  if (b.mozilla)
    return path_exists(join_path(root, "profiles.ini"));
  return is_dir(join_path(root, "Default")) || path_exists(join_path(root, "Local State"));
}

Target target_for(const Env& env, const Browser& b) {
  Target t;
  t.browser = &b;
  if (env.mac) {
    t.user_folder = join_path(join_path(application_support(env), b.mac_user), "NativeMessagingHosts");
    t.system_folder = std::string(b.mac_system);
  } else {
    t.user_folder = join_path(join_path(b.home_relative ? env.home : config_home(env, b), b.linux_user),
                              b.mozilla ? "native-messaging-hosts" : "NativeMessagingHosts");
    t.system_folder = std::string(b.linux_system);
    if (b.mozilla && is_dir(std::string(parent_folder(LINUX_MOZILLA_SYSTEM_LIB64))))
      t.system_folder = std::string(LINUX_MOZILLA_SYSTEM_LIB64);
  }
  return t;
}

const Browser* find_browser(std::string_view name) {
  for (const Browser& b : BROWSERS)
    if (b.name == name)
      return &b;
  return nullptr;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::vector<std::string> sandboxed_browsers(const Env& env) {
  std::vector<std::string> notes;
  if (env.mac)
    return notes;
  const std::string snap = join_path(env.home, "snap/chromium/common/chromium");
  if (is_dir(snap))
    notes.push_back("Ubuntu's Chromium snap is here (" + snap + "): it reads " + snap +
                    "/NativeMessagingHosts, but its strict confinement blocks starting host programs, "
                    "so the launcher cannot run from it; use a Chromium or Chrome that is not a snap");
  // xdg-desktop-portal's src/web-extensions.c (get_manifest_search_path):
  // the Firefox snap asks the portal, which reads the manifests of the
  // machine outside the sandbox and starts the host there.
  const std::string firefox_snap = join_path(env.home, "snap/firefox");
  if (is_dir(firefox_snap))
    notes.push_back("the Firefox snap is here (" + firefox_snap + "): it starts hosts through the desktop's "
                    "WebExtensions portal, which reads ~/.mozilla/native-messaging-hosts and "
                    "/usr/lib/mozilla/native-messaging-hosts outside its sandbox, runs the launcher there and asks "
                    "you once whether to allow it; unverified: not tried with the snap");
  for (const Browser& b : BROWSERS) {
    if (b.flatpak.empty())
      continue;
    if (b.mozilla) {
      const std::string app = join_path(join_path(env.home, ".var/app"), b.flatpak);
      if (is_dir(app))
        notes.push_back("a Flatpak firefox (" + std::string(b.flatpak) + ") is here: unless it uses the desktop's "
                        "WebExtensions portal, it reads " + app + "/.mozilla/native-messaging-hosts and runs hosts "
                        "inside its sandbox, where the launcher cannot start the server; unverified: not tried "
                        "with the Flatpak");
      continue;
    }
    // Inside its sandbox it reads the folders it reads outside, under its own config home.
    const std::string config = join_path(join_path(join_path(join_path(env.home, ".var/app"), b.flatpak), "config"),
                                         b.linux_user);
    if (!is_dir(join_path(join_path(env.home, ".var/app"), b.flatpak)))
      continue;
    notes.push_back("a Flatpak " + std::string(b.name) + " (" + std::string(b.flatpak) + ") is here: it reads " +
                    config + "/NativeMessagingHosts and runs hosts inside its sandbox, where the launcher "
                    "cannot start the server; the only way out, flatpak-spawn --host with "
                    "--talk-name=org.freedesktop.Flatpak, is a full sandbox escape");
  }
  return notes;
}

std::vector<const Browser*> sharing(const Env& env, const Browser& b, bool system) {
  std::vector<const Browser*> others;
  const Target mine = target_for(env, b);
  const std::string folder = system ? mine.system_folder : mine.user_folder;
  for (const Browser& other : BROWSERS) {
    if (&other == &b || !available(env, other))
      continue;
    const Target theirs = target_for(env, other);
    if ((system ? theirs.system_folder : theirs.user_folder) == folder && !folder.empty())
      others.push_back(&other);
  }
  return others;
}

}  // namespace tolvane::install_host
