#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::install_host {

// Where one browser reads host manifests. Folders under the per-user roots:
// macOS ~/Library/Application Support, Linux the config home. An empty folder
// is one that the browser does not have on that system.
struct Browser {
  std::string_view name;
  std::string_view mac_user;      // holds NativeMessagingHosts
  std::string_view mac_system;    // the system-wide manifest folder itself
  std::string_view mac_profile;   // the profile root whose presence says the browser is used
  std::string_view linux_user;
  std::string_view linux_system;
  std::string_view linux_profile;
  bool chrome_config_home;        // Linux: CHROME_CONFIG_HOME before XDG_CONFIG_HOME
  bool profile_folder;            // --user-data-dir moves the per-user folder
  std::string_view flatpak;       // its Flatpak app id on Linux
  std::string_view standing;      // "" when verified in the browser's own source or docs
  bool home_relative = false;     // Linux: linux_user and linux_profile lie under HOME, not the config home
  bool mozilla = false;           // Firefox's kind: allowed_extensions with add-on IDs, its own folders' names,
                                  // a profile told by profiles.ini
};

/// Every browser the installer knows, in the order --help lists them.
extern const std::span<const Browser> BROWSERS;

/// What of the environment decides the folders.
struct Env {
  bool mac = false;
  std::string home;
  std::string xdg_config_home;
  std::string chrome_config_home;
};

/// One place a manifest goes, or is looked for, and for whom.
struct Target {
  const Browser* browser = nullptr;  // null for a --user-data-dir profile
  std::string user_folder;           // the per-user (or profile) folder
  std::string system_folder;         // "" when there is none
  std::string label() const { return browser ? std::string(browser->name) : "profile"; }
  bool mozilla() const { return browser && browser->mozilla; }  // Firefox's kind
};

/// The system and the folders' roots from the environment; refuses an
/// INSTALL_HOST_OS or a system other than Darwin and Linux, a HOME that is
/// unset, empty or relative, a relative XDG_CONFIG_HOME, and a
/// CHROME_CONFIG_HOME that is empty or relative (the browser would take it
/// from its working directory). On macOS the home folder comes from the user
/// database, as the browser's does.
Env read_env();

/// The other browsers that read the same manifest file as `b` in `folder`.
std::vector<const Browser*> sharing(const Env& env, const Browser& b, bool system);

/// The config home that browser `b` reads on Linux: CHROME_CONFIG_HOME first
/// where it honours it, then XDG_CONFIG_HOME, then ~/.config.
std::string config_home(const Env& env, const Browser& b);

/// ~/Library/Application Support.
std::string application_support(const Env& env);

/// Whether the browser exists on this system at all.
bool available(const Env& env, const Browser& b);

/// The profile root: the browser's user data folder. For Firefox on Linux,
/// the one that holds profiles.ini, ~/.mozilla/firefox before the config
/// home's mozilla/firefox, else the config home's, where a new Firefox makes it.
std::string profile_root(const Env& env, const Browser& b);

/// Whether browser `b` has run here as this user: its profile root holds
/// what only a used profile has, `Local State` or `Default/` (a crash
/// reporter, say, makes the folder alone); for Firefox, profiles.ini in
/// either of its profile roots.
bool profile_used(const Env& env, const Browser& b);

/// The per-user and system manifest folders of browser `b`. Firefox on Linux
/// reads /usr/lib64/mozilla where its build says so (Fedora's, whose
/// mozilla-filesystem package lays that folder down), else /usr/lib/mozilla.
Target target_for(const Env& env, const Browser& b);

/// The browser of that name; null for none.
const Browser* find_browser(std::string_view name);

/// Snap and Flatpak browsers that are present, and what they mean, one line each.
std::vector<std::string> sandboxed_browsers(const Env& env);

/// Whether `path` is a folder, following links.
bool is_dir(const std::string& path);

/// The absolute, link-free form of an existing path; "" when it cannot be had.
std::string real(const std::string& path);

}  // namespace tolvane::install_host
