// Chromium's family as a kind of browser: its folders, its manifest's form
// and check, and what it tells the extension.
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "base/files.h"
#include "base/os_error.h"
#include "tools/install_host/browser.h"
#include "tools/install_host/chromium/manifest_rules.h"
#include "tools/install_host/findings.h"
#include "tools/install_host/manifest.h"
#include "tools/install_host/shell_word.h"

namespace tolvane::install_host {

namespace {

// What the extension reads in chrome.runtime.lastError: Chromium's
// native_message_process_host.cc, and messaging_util.cc for a reply that is
// not JSON.
constexpr const char* NOT_FOUND = "Specified native messaging host not found.";
constexpr const char* FORBIDDEN = "Access to the specified native messaging host is forbidden.";
constexpr const char* FAILED_TO_START = "Failed to start native messaging host.";
constexpr const char* EXITED = "Native host has exited.";
constexpr const char* IO_ERROR = "Error when communicating with the native messaging host.";
constexpr const char* INVALID_JSON = "The sender sent an invalid JSON message; message ignored.";

std::string wrong_id(std::string_view browser, const std::string& id) {
  return std::string(browser) + " takes a Chromium extension ID (32 letters a-p, as chrome://extensions shows it), "
         "not the Firefox add-on ID '" + id + "'; give the extension's ID, or --browser firefox for the add-on, or "
         "name a browser of each kind (--browser " + std::string(browser) + " --browser firefox) to install for both "
         "at once";
}

std::string manifest_for(const std::string& launcher, const std::vector<std::string>& ids) {
  std::vector<std::string> origins;
  for (const std::string& id : ids)
    origins.push_back("chrome-extension://" + id + "/");
  return manifest_text(launcher, "allowed_origins", origins);
}

std::string profile_root_of(const Env& env, const Browser& b) {
  if (env.mac)
    return join_path(application_support(env), b.mac.profile);
  return join_path(linux_root(env, b), b.linux_.profile);
}

// A used profile holds `Local State` or `Default/`; a crash reporter, say,
// makes the folder alone.
bool used(const Env& env, const Browser& b) {
  const std::string root = profile_root_of(env, b);
  return is_dir(join_path(root, "Default")) || path_exists(join_path(root, "Local State"));
}

std::string linux_system_folder(const Browser& b) { return std::string(b.linux_.system); }

// Making a browser's own folder would make that browser look installed.
std::string unmade_folder(const Env& env, const Browser& b, const std::string& folder) {
  const std::string parent = parent_folder(folder);
  const std::string name(b.name);
  if (parent == profile_root_of(env, b))
    return parent + " does not exist: " + name + " has not run here as this user, and creating its folder would "
           "make it look installed; start " + name + " once, or name the browser you use with --browser";
  return name + " reads its manifests in " + folder + ", but " + parent + " does not exist, and creating it would "
         "make another browser look installed; if you mean to, create it yourself (mkdir -p '" + folder + "') and "
         "install again";
}

// Inside its sandbox it reads the folders it reads outside, under its own config home.
std::string flatpak_note(const Browser& b, const std::string& app) {
  const std::string config = join_path(join_path(app, "config"), b.linux_.user);
  return "a Flatpak " + std::string(b.name) + " (" + std::string(b.flatpak) + ") is here: it reads " + config +
         "/NativeMessagingHosts and runs hosts inside its sandbox, where the launcher cannot start the server; the "
         "only way out, flatpak-spawn --host with --talk-name=org.freedesktop.Flatpak, is a full sandbox escape";
}

// The manifest the browser takes: per user (or the profile's) first, then
// system-wide; the first that exists wins, broken or not. "" for none.
std::string find_manifest(Findings& f, const Target& t) {
  const std::string file = std::string(NAME) + ".json";
  for (const auto& [folder, kind] : {std::pair{t.user_folder, "per user"}, std::pair{t.system_folder, "system"}}) {
    if (folder.empty())
      continue;
    const std::string path = join_path(folder, file);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      f.ok("the browser takes " + path + " (" + kind + ")");
      return path;
    }
    if (errno != ENOENT && errno != ENOTDIR)
      f.note(os_error(path, errno) + ": it cannot be looked at, so the browser, running as you, does not see it " +
             "and looks on; make its folder readable by you");
  }
  return {};
}

std::optional<std::vector<std::string>> check_manifest(Findings& f, const Target& t) {
  f.known = f.o.ids;
  const std::string manifest = find_manifest(f, t);
  if (manifest.empty()) {
    // No per-user folder where a policy leaves the browser the system one alone.
    std::string looked;
    for (const std::string& folder : {t.user_folder, t.system_folder})
      if (!folder.empty())
        looked += (looked.empty() ? "" : " nor ") + join_path(folder, std::string(NAME) + ".json");
    f.fault(looked.find(" nor ") == std::string::npos ? "no manifest: " + looked + " does not exist"
                                                       : "no manifest: neither " + looked + " exists",
            f.install_fix("install one"), NOT_FOUND);
    return std::nullopt;
  }
  std::string text, err;
  switch (read_whole_file(manifest, MANIFEST_READ_LIMIT, &text, &err)) {
  case WholeRead::read:
    break;
  case WholeRead::too_large:
    f.prediction = "not known: a manifest this check cannot judge";
    f.fault(manifest + " is larger than the " + std::to_string(MANIFEST_READ_LIMIT / (1024 * 1024)) +
                " MiB this check reads; whether Chromium takes it is not known",
            f.rewrite(), nullptr);
    return std::nullopt;
  case WholeRead::not_regular:
    // A FIFO or a device, which Chromium's read would wait on or take whole.
    f.prediction = "not known: a manifest this check cannot judge";
    f.fault(err + ": the browser finds it, and what it makes of it is not known", f.rewrite(), nullptr);
    return std::nullopt;
  case WholeRead::failed:
    f.fault(err + ": the browser finds it but cannot read it",
            Fix{"make it readable", "chmod a+r " + shell_word(manifest)}, NOT_FOUND);
    return std::nullopt;
  }
  const chromium::Manifest m = chromium::judge_manifest(manifest, text);
  // The launcher folder, for the fixes, before the fields are judged.
  f.find_launcher_folder(m.path);
  if (!m.problem.empty()) {
    f.fault(m.problem, f.rewrite(), NOT_FOUND);
    return std::nullopt;
  }
  f.ok("it is a manifest Chromium reads: name, description, type, path and allowed_origins");

  // Whom it allows, which the browser asks before it looks at the path. A
  // fix keeps every extension it allows already, after those given.
  for (const std::string& allowed : m.allowed)
    if (std::find(f.known.begin(), f.known.end(), allowed) == f.known.end())
      f.known.push_back(allowed);
  if (m.allowed.empty()) {
    f.fault(m.origins == 0 ? "it allows no extension (allowed_origins is empty)"
                           : "it allows no extension" + m.matching_none,
            f.rewrite(), FORBIDDEN);
    return std::nullopt;
  }
  if (!m.matching_none.empty())
    f.note("of its allowed origins" + m.matching_none.substr(1));
  std::string allowed_list;
  for (const std::string& id : m.allowed)
    allowed_list += (allowed_list.empty() ? "" : ", ") + id;
  if (f.o.ids.empty()) {
    f.warn("it allows " + allowed_list + "; without --extension-id this cannot tell whether your extension is " +
           "among them (an extension not allowed gets \"" + FORBIDDEN + "\")");
    f.wired = false;
  }
  for (const std::string& id : f.o.ids)
    if (std::find(m.allowed.begin(), m.allowed.end(), id) == m.allowed.end()) {
      f.fault("extension " + id + " is not allowed: the manifest allows " + allowed_list,
              f.install_fix("allow it"), FORBIDDEN);
      return std::nullopt;
    }
  if (!f.o.ids.empty())
    f.ok("it allows " + allowed_list);

  if (m.path.front() != '/') {
    f.fault("its path '" + m.path + "' is not absolute", f.rewrite(), NOT_FOUND);
    return std::nullopt;
  }
  // Chromium runs the host with its caller's origin as the one argument.
  const std::string& id = f.o.ids.empty() ? m.allowed.front() : f.o.ids.front();
  return std::vector<std::string>{m.path, "chrome-extension://" + id + "/"};
}

std::string too_long(size_t) { return IO_ERROR; }

}  // namespace

const Kind CHROMIUM = {
    .name = "Chromium",
    .word = "chromium",
    .addon_ids = false,
    .id_name = "a Chromium extension ID",
    .id_wanted = "a Chromium extension ID (32 letters a-p, as chrome://extensions shows it)",
    .linux_hosts = "NativeMessagingHosts",
    .no_user_data_dir = nullptr,
    .wrong_id = wrong_id,
    .manifest_text = manifest_for,
    .profile_root = profile_root_of,
    .profile_used = used,
    .linux_system_folder = linux_system_folder,
    .unmade_folder = unmade_folder,
    .flatpak_note = flatpak_note,
    .check_manifest = check_manifest,
    .ends =
        {
            .not_found = NOT_FOUND,
            .path_to_nothing = NOT_FOUND,
            .not_json = INVALID_JSON,
            .no_whole_reply = EXITED,
            .unread = IO_ERROR,
            .cannot_run = EXITED,
            .cannot_run_mac = FAILED_TO_START,
            .cannot_run_race = IO_ERROR,
            .drops_bom = false,
            .failed_exit = nullptr,
            .past_reply = IO_ERROR,
            .too_long = too_long,
        },
};

}  // namespace tolvane::install_host
