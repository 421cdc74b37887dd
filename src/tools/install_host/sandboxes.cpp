#include "tools/install_host/sandboxes.h"

#include "base/files.h"

namespace tolvane::install_host {

namespace {

// Firefox's snap and Flatpak. The snap keeps its profiles in
// $SNAP_USER_COMMON (~/snap/firefox/common): in .mozilla/firefox there, or in
// mozilla/firefox of the config home that canonical/firefox-snap's
// firefox.launcher sets, $SNAP_USER_COMMON/.config; its
// patches/native-messaging-proxy-portal.patch turns the default of
// widget.use-xdg-desktop-portal.native-messaging-proxy from 0 to 2. The
// Flatpak persists ~/.mozilla as ~/.var/app/org.mozilla.firefox/.mozilla; a
// Firefox that keeps its profiles in the config home keeps them in the
// sandbox's, ~/.var/app/org.mozilla.firefox/config. Its build lies under
// app/org.mozilla.firefox/current/active/files of the user's or the system's
// Flatpak installation. Unverified: read from the packages' sources, not tried
// with either.
const Sandbox TABLE[] = {
    {.name = "snap", .label = "firefox-snap", .browser = "firefox",
     .profiles = {"snap/firefox/common/.mozilla/firefox", "snap/firefox/common/.config/mozilla/firefox"},
     .builds = {"/snap/firefox/current/usr/lib/firefox/application.ini"},
     .update = "snap refresh firefox", .pref_on_by_default = true,
     .pref_source = "the snap's own patch (canonical/firefox-snap, native-messaging-proxy-portal.patch) makes it 2"},
    {.name = "Flatpak", .label = "firefox-flatpak", .browser = "firefox",
     .profiles = {".var/app/org.mozilla.firefox/.mozilla/firefox", ".var/app/org.mozilla.firefox/config/mozilla/firefox"},
     .flatpak = "org.mozilla.firefox",
     .builds = {"~/.local/share/flatpak/app/org.mozilla.firefox/current/active/files/lib/firefox/application.ini",
                "/var/lib/flatpak/app/org.mozilla.firefox/current/active/files/lib/firefox/application.ini"},
     .update = "flatpak update org.mozilla.firefox", .pref_on_by_default = false,
     .pref_source = "Firefox's own default is 0"},
};

}  // namespace

const std::span<const Sandbox> SANDBOXES = TABLE;

std::vector<FoundSandbox> sandboxes_found(const Env& env, const Browser& b) {
  std::vector<FoundSandbox> found;
  if (env.mac)
    return found;
  for (const Sandbox& s : SANDBOXES) {
    if (s.browser != b.name)
      continue;
    for (std::string_view profile : s.profiles) {
      const std::string root = join_path(env.home, profile);
      if (!profile.empty() && path_exists(join_path(root, "profiles.ini"))) {
        found.push_back({&s, root});
        break;
      }
    }
  }
  return found;
}

}  // namespace tolvane::install_host
