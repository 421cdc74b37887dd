#include "tools/install_host/browsers.h"

#include "base/files.h"

namespace tolvane::install_host {

namespace {

constexpr std::string_view CHROME_MAC_SYSTEM = "/Library/Google/Chrome/NativeMessagingHosts";
constexpr std::string_view CHROME_LINUX_SYSTEM = "/etc/opt/chrome/native-messaging-hosts";
constexpr std::string_view CHROMIUM_MAC_SYSTEM = "/Library/Application Support/Chromium/NativeMessagingHosts";
constexpr std::string_view CHROMIUM_LINUX_SYSTEM = "/etc/chromium/native-messaging-hosts";
constexpr std::string_view EDGE_MAC_SYSTEM = "/Library/Microsoft/Edge/NativeMessagingHosts";
constexpr std::string_view EDGE_LINUX_SYSTEM = "/etc/opt/edge/native-messaging-hosts";

// The one table, as data. Sources: chromium chrome/common/chrome_paths.cc,
// chrome_paths_linux.cc, chrome_paths_mac.mm and channel_info_posix.cc (Chrome,
// its channels, Chromium, CHROME_CONFIG_HOME); brave-core
// app/brave_main_delegate.cc (Brave); Microsoft's native messaging guide for
// Edge; Opera's extension docs. The process names are the file names of the
// executables their packages install.
const Browser TABLE[] = {
    // chrome_paths_mac.mm, chrome_paths_linux.cc; the system folder is the stable one for every channel.
    {.name = "chrome", .kind = &CHROMIUM,
     .mac = {.user = "Google/Chrome", .system = CHROME_MAC_SYSTEM, .profile = "Google/Chrome"},
     .linux_ = {.user = "google-chrome", .system = CHROME_LINUX_SYSTEM, .profile = "google-chrome"},
     .chrome_config_home = true, .profile_folder = true, .flatpak = "com.google.Chrome", .processes = {"chrome"}},
    {.name = "chrome-beta", .kind = &CHROMIUM,
     .mac = {.user = "Google/Chrome Beta", .system = CHROME_MAC_SYSTEM, .profile = "Google/Chrome Beta"},
     .linux_ = {.user = "google-chrome-beta", .system = CHROME_LINUX_SYSTEM, .profile = "google-chrome-beta"},
     .chrome_config_home = true, .profile_folder = true, .processes = {"chrome"}},
    {.name = "chrome-dev", .kind = &CHROMIUM,
     .mac = {.user = "Google/Chrome Dev", .system = CHROME_MAC_SYSTEM, .profile = "Google/Chrome Dev"},
     .linux_ = {.user = "google-chrome-unstable", .system = CHROME_LINUX_SYSTEM, .profile = "google-chrome-unstable"},
     .chrome_config_home = true, .profile_folder = true, .flatpak = "com.google.ChromeDev", .processes = {"chrome"}},
    {.name = "chrome-canary", .kind = &CHROMIUM,
     .mac = {.user = "Google/Chrome Canary", .system = CHROME_MAC_SYSTEM, .profile = "Google/Chrome Canary"},
     .linux_ = {.user = "google-chrome-canary", .system = CHROME_LINUX_SYSTEM, .profile = "google-chrome-canary"},
     .chrome_config_home = true, .profile_folder = true, .processes = {"chrome"}},
    // chrome_paths_mac.mm, chrome_paths_linux.cc: Chrome for Testing is not
    // Google-branded there, so its system folder is Chromium's.
    {.name = "chrome-for-testing", .kind = &CHROMIUM,
     .mac = {.user = "Google/Chrome for Testing", .system = CHROMIUM_MAC_SYSTEM,
             .profile = "Google/Chrome for Testing"},
     .linux_ = {.user = "google-chrome-for-testing", .system = CHROMIUM_LINUX_SYSTEM,
                .profile = "google-chrome-for-testing"},
     .chrome_config_home = true, .profile_folder = true, .processes = {"chrome"}},
    // The Chrome snap's launcher sets CHROME_CONFIG_HOME=$SNAP_USER_COMMON
    // (chrome_paths_linux.cc names the snap's build.py for it). No system
    // folder is known inside the snap.
    {.name = "chrome-snap", .kind = &CHROMIUM,
     .linux_ = {.user = "snap/google-chrome/common/google-chrome",
                .profile = "snap/google-chrome/common/google-chrome"},
     .profile_folder = true, .home_relative = true, .processes = {"chrome"},
     .standing = "unverified: read from Chromium's source, not tried with the snap"},
    // chrome_paths_mac.mm, chrome_paths_linux.cc.
    {.name = "chromium", .kind = &CHROMIUM,
     .mac = {.user = "Chromium", .system = CHROMIUM_MAC_SYSTEM, .profile = "Chromium"},
     .linux_ = {.user = "chromium", .system = CHROMIUM_LINUX_SYSTEM, .profile = "chromium"},
     .chrome_config_home = true, .profile_folder = true, .flatpak = "org.chromium.Chromium", .processes = {"chromium"}},
    // Microsoft's native messaging guide for Edge.
    {.name = "edge", .kind = &CHROMIUM,
     .mac = {.user = "Microsoft Edge", .system = EDGE_MAC_SYSTEM, .profile = "Microsoft Edge"},
     .linux_ = {.user = "microsoft-edge", .system = EDGE_LINUX_SYSTEM, .profile = "microsoft-edge"},
     .chrome_config_home = true, .profile_folder = true, .flatpak = "com.microsoft.Edge", .processes = {"msedge"}},
    // macOS folders from Microsoft's guide; the Linux ones are reported by installer scripts only.
    {.name = "edge-beta", .kind = &CHROMIUM,
     .mac = {.user = "Microsoft Edge Beta", .system = EDGE_MAC_SYSTEM, .profile = "Microsoft Edge Beta"},
     .linux_ = {.user = "microsoft-edge-beta", .system = EDGE_LINUX_SYSTEM, .profile = "microsoft-edge-beta"},
     .chrome_config_home = true, .profile_folder = true, .processes = {"msedge"},
     .standing = "unverified on Linux: reported by installer scripts only"},
    {.name = "edge-dev", .kind = &CHROMIUM,
     .mac = {.user = "Microsoft Edge Dev", .system = EDGE_MAC_SYSTEM, .profile = "Microsoft Edge Dev"},
     .linux_ = {.user = "microsoft-edge-dev", .system = EDGE_LINUX_SYSTEM, .profile = "microsoft-edge-dev"},
     .chrome_config_home = true, .profile_folder = true, .processes = {"msedge"},
     .standing = "unverified on Linux: reported by installer scripts only"},
    // Microsoft's guide; there is no Edge Canary for Linux.
    {.name = "edge-canary", .kind = &CHROMIUM,
     .mac = {.user = "Microsoft Edge Canary", .system = EDGE_MAC_SYSTEM, .profile = "Microsoft Edge Canary"},
     .chrome_config_home = true, .profile_folder = true, .processes = {"msedge"}},
    // brave-core app/brave_main_delegate.cc: Brave reads Chrome's folders, but
    // its own per-user folder on Linux, and ignores CHROME_CONFIG_HOME and
    // --user-data-dir for them.
    {.name = "brave", .kind = &CHROMIUM,
     .mac = {.user = "Google/Chrome", .system = CHROME_MAC_SYSTEM, .profile = "BraveSoftware/Brave-Browser"},
     .linux_ = {.user = "BraveSoftware/Brave-Browser", .system = CHROME_LINUX_SYSTEM,
                .profile = "BraveSoftware/Brave-Browser"},
     .flatpak = "com.brave.Browser", .processes = {"brave"},
     .note = "reads Chrome's folders where Brave does; no --user-data-dir"},
    // Opera's extension docs: Chrome's folders, on both systems, its Flatpak's
    // within its sandbox too. Whether Opera reads CHROME_CONFIG_HOME is not
    // known, so it is not applied; not tried with Opera itself.
    {.name = "opera", .kind = &CHROMIUM,
     .mac = {.user = "Google/Chrome", .system = CHROME_MAC_SYSTEM, .profile = "com.operasoftware.Opera"},
     .linux_ = {.user = "google-chrome", .system = CHROME_LINUX_SYSTEM, .profile = "opera"},
     .flatpak = "com.opera.Opera", .processes = {"opera"},
     .note = "reads Chrome's folders where it does; no --user-data-dir",
     .standing = "from Opera's extension docs; not tried"},
    // Reported by third parties only; no system-wide folder is known.
    {.name = "vivaldi", .kind = &CHROMIUM,
     .mac = {.user = "Vivaldi", .profile = "Vivaldi"},
     .linux_ = {.user = "vivaldi", .profile = "vivaldi"},
     .profile_folder = true, .flatpak = "com.vivaldi.Vivaldi", .processes = {"vivaldi-bin"},
     .standing = "unverified: reported by third parties only"},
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
    // /usr/lib64/mozilla is where Fedora's build reads, whose
    // mozilla-filesystem package lays that folder down. Debian's ESR runs as
    // firefox-esr, Mozilla's own builds as firefox.
    {.name = "firefox", .kind = &FIREFOX,
     .mac = {.user = "Mozilla", .system = "/Library/Application Support/Mozilla/NativeMessagingHosts",
             .profile = "Firefox"},
     .linux_ = {.user = ".mozilla", .system = "/usr/lib/mozilla/native-messaging-hosts", .profile = ".mozilla/firefox",
                .config_profile = "mozilla/firefox", .system_lib64 = "/usr/lib64/mozilla/native-messaging-hosts"},
     .home_relative = true, .flatpak = "org.mozilla.firefox", .processes = {"firefox", "firefox-esr"},
     .note = "Firefox, ESR, Developer Edition and Nightly alike; takes add-on IDs; no --user-data-dir"},
    // The forks and the browsers built on Chromium that ship no build of
    // Chrome's branding. A Chromium-family browser reads its user data
    // folder's NativeMessagingHosts (chrome_paths.cc, DIR_USER_NATIVE_MESSAGING)
    // and, unless its build changes chrome_paths.cc, Chromium's system folder.
    // A Firefox fork reads what its nsXREDirProvider.cpp names
    // (XREUserNativeManifests, XRESysNativeManifests), and keeps its profiles
    // where its application.ini's Profile= puts them (AppendProfilePath:
    // ~/.<profile> in lower case on Linux, Application Support/<Profile> on a
    // Mac). Left out, for want of a folder that can be named: Dia (The Browser
    // Company's; only an untried third-party change names "Dia/User Data",
    // and a reading of its bundle found no folder of its own), and Tor
    // Browser, which reads the .mozilla beneath its bundle's
    // Browser/TorBrowser/Data/Browser, wherever the bundle was unpacked (a
    // torbrowser-launcher user's report, torproject/torbrowser-launcher#301):
    // --manifest-dir DIR --kind firefox serves both.
    //
    // Thorium: its src/chrome/common/chrome_paths_linux.cc (~/.config/thorium,
    // CHROME_CONFIG_HOME first) and chrome_paths_mac.mm ("Thorium"); it
    // overrides no chrome_paths.cc, so its system folders are Chromium's.
    // Its Linux packages install the thorium executable.
    {.name = "thorium", .kind = &CHROMIUM,
     .mac = {.user = "Thorium", .system = CHROMIUM_MAC_SYSTEM, .profile = "Thorium"},
     .linux_ = {.user = "thorium", .system = CHROMIUM_LINUX_SYSTEM, .profile = "thorium"},
     .chrome_config_home = true, .profile_folder = true, .processes = {"thorium"},
     .standing = "from Thorium's source; not tried"},
    // Arc (The Browser Company, macOS only, closed source): arc://version
    // shows its profiles under "Arc/User Data", and KeePassXC's troubleshooting
    // guide (keepassxreboot/keepassxc-browser#2171) puts hosts in its
    // NativeMessagingHosts; no system folder of its own is known.
    {.name = "arc", .kind = &CHROMIUM,
     .mac = {.user = "Arc/User Data", .profile = "Arc/User Data"},
     .standing = "unverified: reported by third parties only"},
    // Comet (Perplexity, no Linux build, closed source): its profiles, Local
    // State beside Default, lie in Application Support/Comet, as third parties
    // read its bundle and a Mac that ran it; hosts by Chromium's rule beside
    // them. No system folder of its own is known.
    {.name = "comet", .kind = &CHROMIUM,
     .mac = {.user = "Comet", .profile = "Comet"},
     .standing = "unverified: reported by third parties only"},
    // LibreWolf patches XREUserNativeManifests to ~/.librewolf on Linux and
    // Application Support/LibreWolf on a Mac, and XRESysNativeManifests to
    // /usr/lib/librewolf on Linux (its users link those to Firefox's:
    // librewolf-community/browser/linux#250; home-manager's mozilla module
    // names the Mac one); Profile=librewolf. Its Mac system folder is not
    // known. Not read from LibreWolf's own patches.
    {.name = "librewolf", .kind = &FIREFOX,
     .mac = {.user = "LibreWolf", .profile = "librewolf"},
     .linux_ = {.user = ".librewolf", .system = "/usr/lib/librewolf/native-messaging-hosts", .profile = ".librewolf"},
     .home_relative = true, .processes = {"librewolf"},
     .standing = "unverified: reported by its users and packagers, not read from its source"},
    // Waterfox: its toolkit/xre/nsXREDirProvider.cpp (~/.waterfox, Application
    // Support/Waterfox; /usr/lib/waterfox, /Library/Application
    // Support/Waterfox) and Profile=Waterfox. Its NativeManifests.sys.mjs
    // reads Firefox's folder after each of its own (COMPAT_DIR_NAMES), which
    // this check does not follow: a manifest there is not seen.
    {.name = "waterfox", .kind = &FIREFOX,
     .mac = {.user = "Waterfox", .system = "/Library/Application Support/Waterfox/NativeMessagingHosts",
             .profile = "Waterfox"},
     .linux_ = {.user = ".waterfox", .system = "/usr/lib/waterfox/native-messaging-hosts", .profile = ".waterfox"},
     .home_relative = true, .processes = {"waterfox"},
     .note = "its own folders; newer builds read Firefox's after them"},
    // Floorp: ~/.floorp/native-messaging-hosts, which a user tried on Arch
    // (gopasspw/gopass-jsonapi#156); Profile=Floorp. Its system folder and
    // its Mac folders are not known.
    {.name = "floorp", .kind = &FIREFOX,
     .linux_ = {.user = ".floorp", .profile = ".floorp"},
     .home_relative = true, .processes = {"floorp"},
     .standing = "unverified: reported by one user only",
     .unknown_on = "its macOS folders are not known"},
    // Zen reads Firefox's own folders, its nsXREDirProvider.cpp unpatched
    // (zen-browser/desktop#10622, and #12805, which would add /usr/lib/zen,
    // closed unmerged); Profile=zen: ~/.zen, Application Support/zen. Its
    // builds are made for /usr/lib, not /usr/lib64. Its Linux archive runs as
    // zen, older ones as zen-bin.
    {.name = "zen", .kind = &FIREFOX,
     .mac = {.user = "Mozilla", .system = "/Library/Application Support/Mozilla/NativeMessagingHosts",
             .profile = "zen"},
     .linux_ = {.user = ".mozilla", .system = "/usr/lib/mozilla/native-messaging-hosts", .profile = ".zen"},
     .home_relative = true, .processes = {"zen", "zen-bin"},
     .note = "reads Firefox's folders",
     .standing = "unverified: reported by Zen's users and its issue tracker"},
};

}  // namespace

const std::span<const Browser> BROWSERS = TABLE;

std::string profile_root(const Env& env, const Browser& b) { return b.kind->profile_root(env, b); }

bool profile_used(const Env& env, const Browser& b) { return b.kind->profile_used(env, b); }

Target target_for(const Env& env, const Browser& b) {
  Target t;
  t.browser = &b;
  t.kind = b.kind;
  if (env.mac) {
    t.user_folder = join_path(join_path(application_support(env), b.mac.user), "NativeMessagingHosts");
    t.system_folder = std::string(b.mac.system);
  } else {
    t.user_folder = join_path(join_path(linux_root(env, b), b.linux_.user), b.kind->linux_hosts);
    t.system_folder = b.kind->linux_system_folder(b);
  }
  return t;
}

const Browser* find_browser(std::string_view name) {
  for (const Browser& b : BROWSERS)
    if (b.name == name)
      return &b;
  return nullptr;
}

const Kind* find_kind(std::string_view name) {
  for (const Kind* k : {&CHROMIUM, &FIREFOX})
    if (k->word == name)
      return k;
  return nullptr;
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
  // The Firefox snap (157 and later) asks xdg-native-messaging-proxy, which
  // reads the manifests of the machine outside the sandbox and starts the
  // host there (check/sandbox.cpp).
  const std::string firefox_snap = join_path(env.home, "snap/firefox");
  if (is_dir(firefox_snap))
    notes.push_back("the Firefox snap is here (" + firefox_snap + "): it reaches the manifest installed for firefox "
                    "only through xdg-native-messaging-proxy, which reads ~/.mozilla/native-messaging-hosts outside "
                    "its sandbox and runs the launcher there (Firefox 157 or later, the proxy installed); --check "
                    "tells each piece; unverified: not tried with the snap");
  for (const Browser& b : BROWSERS) {
    const std::string app = join_path(join_path(env.home, ".var/app"), b.flatpak);
    if (!b.flatpak.empty() && is_dir(app))
      notes.push_back(b.kind->flatpak_note(b, app));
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
