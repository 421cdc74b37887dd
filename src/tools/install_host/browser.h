#pragma once

#include <string>
#include <string_view>

#include "tools/install_host/kind.h"

namespace tolvane::install_host {

/// Where one browser reads host manifests on one system. Folders under the
/// per-user roots: macOS ~/Library/Application Support, Linux the config home
/// (or HOME, for a home_relative browser). All empty where the browser has no
/// build for that system.
struct Folders {
  std::string_view user = {};            // holds the manifest folder (the kind's linux_hosts on Linux,
                                    // NativeMessagingHosts on a Mac)
  std::string_view system = {};          // the system-wide manifest folder itself; "" for none
  std::string_view profile = {};         // the profile root whose used profile says the browser is used
  std::string_view config_profile = {};  // Linux: a profile root under the config home, taken when
                                    // `profile` holds no used profile and this one does
  std::string_view system_lib64 = {};    // Linux: the system folder of a build for lib64, taken when
                                    // the folder above it exists
};

/// One browser: a row of the table, filled by name.
struct Browser {
  std::string_view name = {};
  const Kind* kind = nullptr;
  Folders mac = {};
  Folders linux_ = {};
  bool chrome_config_home = false;  // Linux: CHROME_CONFIG_HOME before XDG_CONFIG_HOME
  bool profile_folder = false;      // --user-data-dir moves the per-user folder
  bool home_relative = false;       // Linux: the user and profile folders lie under HOME, not the config home
  std::string_view flatpak = {};         // its Flatpak app id on Linux
  std::string_view processes[2] = {};    // its processes' command names on Linux, by which its PATH is found
  std::string_view note = {};            // what --help says of it, before its standing
  std::string_view standing = {};        // "" when verified in the browser's own source or docs
  std::string_view unknown_on = {};      // why one system's folders are empty though it has a build there;
                                    // "" where it has none
};

/// What of the environment decides the folders.
struct Env {
  bool mac = false;
  std::string home;
  std::string xdg_config_home;
  std::string chrome_config_home;
};

/// One place a manifest goes, or is looked for, and for whom.
struct Target {
  const Browser* browser = nullptr;  // null for a --user-data-dir profile or a --manifest-dir folder
  const Kind* kind = nullptr;        // the kind of browser that reads it
  std::string user_folder;           // the per-user (or profile, or --manifest-dir) folder
  std::string system_folder;         // "" when there is none
  bool manifest_dir = false;         // user_folder is a --manifest-dir folder, named as it is
  std::string label() const {
    return browser ? std::string(browser->name) : manifest_dir ? "manifest-dir" : "profile";
  }
};

/// The system and the folders' roots from the environment; refuses an
/// INSTALL_HOST_OS or a system other than Darwin and Linux, a HOME that is
/// unset, empty or relative, a relative XDG_CONFIG_HOME, and a
/// CHROME_CONFIG_HOME that is empty or relative (the browser would take it
/// from its working directory). On macOS the home folder comes from the user
/// database, as the browser's does.
Env read_env();

/// The browser's folders on this system.
const Folders& folders(const Env& env, const Browser& b);

/// The config home that browser `b` reads on Linux: CHROME_CONFIG_HOME first
/// where it honours it, then XDG_CONFIG_HOME, then ~/.config.
std::string config_home(const Env& env, const Browser& b);

/// The root that `b`'s Linux user and profile folders lie under: HOME for a
/// home_relative browser, else its config home.
std::string linux_root(const Env& env, const Browser& b);

/// ~/Library/Application Support.
std::string application_support(const Env& env);

/// Whether the browser exists on this system at all.
bool available(const Env& env, const Browser& b);

}  // namespace tolvane::install_host
