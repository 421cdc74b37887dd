#include "tools/install_host/browser.h"

#include <cstdio>
#include <cstdlib>
#include <sys/utsname.h>

#include "base/files.h"
#include "tools/install_host/home.h"
#include "tools/install_host/refuse.h"

namespace tolvane::install_host {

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

std::string linux_root(const Env& env, const Browser& b) { return b.home_relative ? env.home : config_home(env, b); }

std::string application_support(const Env& env) {
  return join_path(join_path(env.home, "Library"), "Application Support");
}

const Folders& folders(const Env& env, const Browser& b) { return env.mac ? b.mac : b.linux_; }

bool available(const Env& env, const Browser& b) { return !folders(env, b).user.empty(); }

}  // namespace tolvane::install_host
