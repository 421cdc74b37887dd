// The proxy path of a sandboxed Firefox: xdg-native-messaging-proxy
// (flatpak/xdg-native-messaging-proxy) finds the manifest outside the
// sandbox, in ~/.mozilla/native-messaging-hosts, the config home's
// mozilla/native-messaging-hosts, /usr/lib/mozilla and /usr/lib64/mozilla
// (src/xnmp-impl.c, ensure_manifest_search_paths), and runs the host there
// with argv [path, manifest, extension] (xnmp_impl_handle_start). Firefox asks
// it over the session bus (toolkit/components/extensions/
// NativeMessagingProxy.cpp) where the pref PROXY_PREF says so; where it cannot
// reach it, the extension gets Firefox's generic "No such native application".
#include "tools/install_host/check/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "tools/install_host/shell_word.h"

namespace tolvane::install_host {

namespace {

// The first 16 MiB of the file at `path`; "" where it cannot be read.
std::string read_text(const std::string& path) { return tolvane::read_text(path, size_t(1) << 24); }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Each line of `text`, in turn, to `line`; stops where it answers false.
template <typename F>
void each_line(std::string_view text, F line) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    if (!line(text.substr(0, end)))
      return;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// What a command line printed and its exit status: 127 where the shell found
// no such command, -1 where it could not be run.
struct Ran {
  int status = -1;
  std::string out;
};

Ran run(const std::string& command) {
  Ran r;
  FILE* out = popen(command.c_str(), "r");
  if (!out)
    return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;)
    r.out.append(buf, n);
  const int status = pclose(out);
  r.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' '))
    r.out.pop_back();
  return r;
}

// The first line of a command's words, for a message.
std::string first_line(const std::string& said) {
  const std::string line = said.substr(0, said.find('\n'));
  return line.empty() ? "no words" : line;
}

// The user's Flatpak installation: $XDG_DATA_HOME/flatpak, else ~/.local/share/flatpak.
std::string user_flatpak(const Env& env) {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/')
    return join_path(data, "flatpak");
  return join_path(env.home, ".local/share/flatpak");
}

constexpr const char* SYSTEM_FLATPAK = "/var/lib/flatpak";

// The application.ini of the installed build that names its version; "" for none.
std::string build_ini(const Env& env, const Sandbox& s) {
  for (std::string_view build : s.builds) {
    if (build.empty())
      continue;
    const std::string path = build.substr(0, 2) == "~/" ? join_path(env.home, build.substr(2)) : std::string(build);
    if (ini_value(read_text(path), "App", "Version"))
      return path;
  }
  return {};
}

// The version of the build, from its application.ini, else from the first of
// its profiles that a compatibility.ini names: the version and where it was read.
std::pair<std::string, std::string> version_of(const Env& env, const Sandbox& s,
                                               const std::vector<std::string>& profiles) {
  if (const std::string ini = build_ini(env, s); !ini.empty())
    return {*ini_value(read_text(ini), "App", "Version"), ini};
  for (const std::string& profile : profiles) {
    const std::string path = join_path(profile, "compatibility.ini");
    if (std::optional<std::string> v = ini_value(read_text(path), "Compatibility", "LastVersion"))
      return {*v, path};
  }
  return {};
}

void check_version(Findings& f, const Env& env, const Sandbox& s, const std::vector<std::string>& profiles,
                   const std::string& root) {
  const auto [full, from] = version_of(env, s, profiles);
  const std::optional<int> major = major_version(full);
  // A compatibility.ini's LastVersion ends in its build IDs.
  const std::string version = full.substr(0, full.find('_'));
  if (!major) {
    f.warn("the " + std::string(s.name) + "'s Firefox version cannot be told (no application.ini of its build, no "
           "compatibility.ini in its profiles under " + root + "): the proxy needs Firefox " +
           std::to_string(PROXY_FIREFOX) + " or later");
    return;
  }
  if (*major >= PROXY_FIREFOX)
    return f.ok("Firefox " + version + " (" + from + "), " + std::to_string(PROXY_FIREFOX) +
                " or later: it has the proxy's client");
  // A snap before 157 may still reach hosts through Ubuntu's own
  // WebExtensions portal, a patch of xdg-desktop-portal that Ubuntu shipped
  // and upstream never merged (xdg-native-messaging-proxy's README).
  const bool snap = s.flatpak.empty();
  f.fault("Firefox " + version + " (" + from + ") has no client of xdg-native-messaging-proxy, which came in Firefox " +
              std::to_string(PROXY_FIREFOX),
          Fix{"bring it up to date", std::string(s.update)}, snap ? nullptr : f.t.kind->ends.not_found);
  if (snap) {
    f.note("before " + std::to_string(PROXY_FIREFOX) + " the snap reaches hosts only through Ubuntu's own "
           "WebExtensions portal (a patch of xdg-desktop-portal, never merged upstream), which this check does not "
           "judge");
    if (f.prediction.empty())
      f.prediction = "not known: the snap before " + std::to_string(PROXY_FIREFOX) + " goes through Ubuntu's portal";
  }
}

// The default that the build's own pref files give PROXY_PREF, where its
// folder is known: defaults/pref/*.js beside its application.ini (where
// Mozilla's builds keep channel-prefs.js, and a packager adds its own), read
// in the order of their names, the last setting deciding; absent where none
// sets it. `source` is set to the file that did, for a message.
std::optional<long> build_default(const std::string& ini, std::string* source) {
  if (ini.empty())
    return std::nullopt;
  const std::string folder = join_path(parent_folder(ini), "defaults/pref");
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".js") == 0)
        names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::optional<long> value;
  for (const std::string& name : names)
    if (std::optional<long> v = int_pref(read_text(join_path(folder, name)), PROXY_PREF)) {
      value = v;
      *source = join_path(folder, name);
    }
  return value;
}

// The pref in each profile that has run (holds a prefs.js): user.js over
// prefs.js, as Firefox reads them at its start; where neither sets it, the
// build's default.
void check_prefs(Findings& f, const Env& env, const Sandbox& s, const std::vector<std::string>& profiles) {
  const std::string pref(PROXY_PREF);
  std::string default_source;
  const std::optional<long> packaged = build_default(build_ini(env, s), &default_source);
  const bool default_on = packaged ? *packaged != 0 : s.pref_on_by_default;
  const std::string unset = packaged ? "the build's " + default_source + " makes it " + std::to_string(*packaged)
                                     : std::string(s.pref_source);
  bool any = false;
  for (const std::string& profile : profiles) {
    const std::string prefs = read_text(join_path(profile, "prefs.js"));
    if (!path_exists(join_path(profile, "prefs.js")))
      continue;
    any = true;
    const std::string user_js = join_path(profile, "user.js");
    std::optional<long> value = int_pref(read_text(user_js), pref);
    std::string where = "user.js";
    if (!value) {
      value = int_pref(prefs, pref);
      where = "prefs.js";
    }
    const std::string said = value ? pref + " is " + std::to_string(*value) + " (" + where + ")"
                                   : pref + " is not set, and " + unset;
    // 0 is never; 1 always; 2, and any other number, where Firefox runs in a sandbox.
    const bool on = value ? *value != 0 : default_on;
    if (on) {
      f.ok("profile " + profile + ": " + said + ": Firefox asks the proxy for hosts");
      continue;
    }
    f.fault("profile " + profile + ": " + said + ": Firefox does not ask the proxy, and looks for hosts inside its "
                "sandbox",
            Fix{"set it to 2 (in about:config, or by this line, which Firefox reads at its next start), then restart "
                "Firefox",
                "printf '%s\\n' " + shell_word("user_pref(\"" + pref + "\", 2);") + " >> " + shell_word(user_js)},
            f.t.kind->ends.not_found);
  }
  if (!any)
    f.note("no profile of the " + std::string(s.name) + " holds a prefs.js yet, so the pref " + pref +
           " is its build's default: " + (default_on ? "on" : "off, 0") + " (" + unset + ")");
}

// The line that installs the proxy here, where the package manager is known.
std::string install_proxy_command() {
  if (run("command -v apt-get >/dev/null 2>&1").status == 0)
    return "sudo apt-get install xdg-native-messaging-proxy";
  if (run("command -v dnf >/dev/null 2>&1").status == 0)
    return "sudo dnf install xdg-native-messaging-proxy";
  return {};
}

void check_bus(Findings& f) {
  const ProxyOnBus bus = proxy_on_bus();
  const std::string name(PROXY_NAME);
  using Answer = ProxyOnBus::Answer;
  if (bus.answer == Answer::yes)
    return f.ok(name + " is on your session bus (" + bus.how + "): xdg-native-messaging-proxy is there to ask");
  if (bus.answer == Answer::cannot_tell) {
    f.warn("whether " + name + " is on your session bus cannot be told: " + bus.how + "; where it is not, the "
           "extension gets \"" + f.t.kind->ends.not_found + "\"; ask in your desktop session with: busctl --user "
           "list | grep NativeMessagingProxy");
    f.wired = false;
    return;
  }
  const std::string command = install_proxy_command();
  f.fault(name + " is neither activatable nor running on your session bus (" + bus.how + "): "
              "xdg-native-messaging-proxy is not installed",
          Fix{"install the package xdg-native-messaging-proxy (Ubuntu 26.04 and later, Debian, Fedora and Arch have "
              "it); its D-Bus service then starts it when Firefox first asks",
              command},
          f.t.kind->ends.not_found);
}

// The Flatpak's permission to talk to the proxy: flatpak info's, where it
// answers; else read as Flatpak merges it, the app's metadata, then the
// system's overrides (global, then the app's), then the user's.
void check_talk_name(Findings& f, const Env& env, const Sandbox& s) {
  const std::string app(s.flatpak);
  const std::string fix = "flatpak override --user --talk-name=" + std::string(PROXY_NAME) + " " + app;
  std::optional<bool> talks;
  std::string how;
  const Ran info = run("flatpak info --show-permissions " + shell_word(app) + " 2>/dev/null");
  if (info.status == 0) {
    talks = talks_to(info.out, PROXY_NAME);
    how = "flatpak info --show-permissions " + app;
  } else {
    const std::string user = user_flatpak(env);
    const std::string files[] = {
        join_path(join_path(SYSTEM_FLATPAK, "app/" + app), "current/active/metadata"),
        join_path(user, "app/" + app + "/current/active/metadata"),
        join_path(SYSTEM_FLATPAK, "overrides/global"),
        join_path(SYSTEM_FLATPAK, "overrides/" + app),
        join_path(user, "overrides/global"),
        join_path(user, "overrides/" + app),
    };
    for (const std::string& file : files)
      if (std::optional<bool> said = talks_to(read_text(file), PROXY_NAME)) {
        talks = said;
        how = file;
      }
  }
  if (talks == true)
    return f.ok("the Flatpak may talk to " + std::string(PROXY_NAME) + " (" + how + ")");
  f.fault("the Flatpak may not talk to " + std::string(PROXY_NAME) + " (" +
              (talks ? how + " says no" : how.empty() ? "no override or metadata of " + app + " grants it" :
                                                         how + " does not grant it") +
              "): its sandbox hides the proxy from Firefox",
          Fix{"grant it", fix}, f.t.kind->ends.not_found);
}

}  // namespace

std::optional<std::string> ini_value(std::string_view text, std::string_view section, std::string_view key) {
  std::optional<std::string> value;
  bool inside = false;
  each_line(text, [&](std::string_view line) {
    line = trimmed(line);
    if (!line.empty() && line.front() == '[') {
      inside = line == "[" + std::string(section) + "]";
      return true;
    }
    const size_t eq = line.find('=');
    if (inside && eq != std::string_view::npos && trimmed(line.substr(0, eq)) == key)
      value = std::string(trimmed(line.substr(eq + 1)));
    return true;
  });
  return value;
}

std::optional<int> major_version(std::string_view version) {
  int major = 0;
  size_t i = 0;
  for (; i < version.size() && i < 6 && version[i] >= '0' && version[i] <= '9'; ++i)
    major = major * 10 + (version[i] - '0');
  if (i == 0 || (i < version.size() && version[i] >= '0' && version[i] <= '9'))
    return std::nullopt;
  return major;
}

std::optional<long> int_pref(std::string_view text, std::string_view name) {
  std::optional<long> value;
  std::string quoted(1, '"');
  quoted.append(name).push_back('"');
  each_line(text, [&](std::string_view line) {
    line = trimmed(line);
    for (std::string_view call : {"user_pref(", "pref("}) {
      if (line.substr(0, call.size()) != call)
        continue;
      std::string_view rest = trimmed(line.substr(call.size()));
      if (rest.substr(0, quoted.size()) != quoted)
        break;
      rest = trimmed(rest.substr(quoted.size()));
      if (rest.empty() || rest.front() != ',')
        break;
      rest = trimmed(rest.substr(1));
      const bool negative = !rest.empty() && rest.front() == '-';
      if (negative)
        rest.remove_prefix(1);
      long n = 0;
      size_t digits = 0;
      for (; digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9'; ++digits)
        n = n * 10 + (rest[digits] - '0');
      rest.remove_prefix(digits);
      rest = trimmed(rest);
      // The last setting decides; one that is no integer leaves an integer pref as it was.
      if (digits > 0 && !rest.empty() && rest.front() == ')')
        value = negative ? -n : n;
      break;
    }
    return true;
  });
  return value;
}

std::vector<std::string> profile_folders(std::string_view text, const std::string& root) {
  std::vector<std::string> folders;
  std::string path;
  bool relative = true, profile = false;
  auto flush = [&] {
    if (profile && !path.empty())
      folders.push_back(relative && path.front() != '/' ? join_path(root, path) : path);
    path.clear();
    relative = true;
  };
  each_line(text, [&](std::string_view line) {
    line = trimmed(line);
    if (!line.empty() && line.front() == '[') {
      flush();
      profile = line.substr(0, 8) == "[Profile";
      return true;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return true;
    const std::string_view key = trimmed(line.substr(0, eq)), value = trimmed(line.substr(eq + 1));
    if (key == "Path")
      path = value;
    if (key == "IsRelative")
      relative = value != "0";
    return true;
  });
  flush();
  return folders;
}

std::optional<bool> talks_to(std::string_view text, std::string_view name) {
  const std::optional<std::string> policy = ini_value(text, "Session Bus Policy", name);
  if (!policy)
    return std::nullopt;
  return *policy == "talk" || *policy == "own";
}

bool busctl_lists(std::string_view output, std::string_view name) {
  bool found = false;
  each_line(output, [&](std::string_view line) {
    line = trimmed(line);
    const std::string_view first = line.substr(0, std::min(line.find_first_of(" \t"), line.size()));
    found = first == name;
    return !found;
  });
  return found;
}

bool dbus_send_lists(std::string_view output, std::string_view name) {
  const std::string quoted = "string \"" + std::string(name) + "\"";
  bool found = false;
  each_line(output, [&](std::string_view line) {
    found = trimmed(line) == quoted;
    return !found;
  });
  return found;
}

ProxyOnBus proxy_on_bus() {
  using Answer = ProxyOnBus::Answer;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool socket = runtime && *runtime && path_exists(join_path(runtime, "bus"));
  if ((!address || !*address) && !socket)
    return {Answer::cannot_tell, "no session bus is reachable from here (DBUS_SESSION_BUS_ADDRESS is unset, and "
                                 "there is no $XDG_RUNTIME_DIR/bus)"};
  // busctl lists the names that are owned and those that are activatable, one a line, the name first.
  const Ran busctl = run("busctl --user --no-pager --no-legend --timeout=5 list 2>&1");
  if (busctl.status == 0)
    return {busctl_lists(busctl.out, PROXY_NAME) ? Answer::yes : Answer::no, "busctl --user list"};
  if (busctl.status != 127)
    return {Answer::cannot_tell, "busctl --user list: " + first_line(busctl.out)};
  const std::string ask = "dbus-send --session --print-reply --reply-timeout=5000 --dest=org.freedesktop.DBus "
                          "/org/freedesktop/DBus org.freedesktop.DBus.";
  const Ran activatable = run(ask + "ListActivatableNames 2>&1");
  if (activatable.status == 127)
    return {Answer::cannot_tell, "neither busctl nor dbus-send is here to ask the session bus"};
  if (activatable.status != 0)
    return {Answer::cannot_tell, "dbus-send ListActivatableNames: " + first_line(activatable.out)};
  if (dbus_send_lists(activatable.out, PROXY_NAME))
    return {Answer::yes, "dbus-send ListActivatableNames"};
  const Ran owned = run(ask + "ListNames 2>&1");
  if (owned.status != 0)
    return {Answer::cannot_tell, "dbus-send ListNames: " + first_line(owned.out)};
  return {dbus_send_lists(owned.out, PROXY_NAME) ? Answer::yes : Answer::no, "dbus-send ListActivatableNames, ListNames"};
}

void check_sandbox(Findings& f, const FoundSandbox& found, const Findings& plain) {
  const Sandbox& s = *found.sandbox;
  const std::string root = found.profile_root;
  const std::vector<std::string> profiles = profile_folders(read_text(join_path(root, "profiles.ini")), root);
  f.note("Firefox's " + std::string(s.name) + " has run here (" + join_path(root, "profiles.ini") + "): it reaches "
         "hosts outside its sandbox only through xdg-native-messaging-proxy, which reads the manifest checked for " +
         plain.label + " above");
  check_version(f, plain.env, s, profiles, root);
  check_prefs(f, plain.env, s, profiles);
  check_bus(f);
  if (!s.flatpak.empty())
    check_talk_name(f, plain.env, s);
  // xdg-native-messaging-proxy.service is Type=dbus with no KillMode: at its
  // stop systemd ends every process left in its cgroup, the server too.
  f.note("run by the proxy, the launcher runs outside the sandbox in the proxy's systemd user unit, "
         "xdg-native-messaging-proxy.service, with the user manager's environment (systemctl --user "
         "show-environment) rather than Firefox's: the server it starts lives in that unit's cgroup and ends when the "
         "unit stops (at the end of your graphical session, which the unit is part of, or by systemctl --user stop or "
         "restart xdg-native-messaging-proxy); the extension's next start starts it again");
  // Only a piece that cannot be told, and no FAULT: the answer hangs on it.
  if (!f.wired && f.prediction.empty())
    f.prediction = plain.prediction + " | \"" + f.t.kind->ends.not_found + "\"";
  if (!f.wired)
    return;
  f.wired = plain.wired;
  f.prediction = plain.prediction;
}

}  // namespace tolvane::install_host
