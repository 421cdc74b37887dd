// Firefox as a kind of browser: its folders, its manifest's form and check,
// and what it tells the extension.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/os_error.h"
#include "tools/install_host/browser.h"
#include "tools/install_host/findings.h"
#include "tools/install_host/firefox/manifest_rules.h"
#include "tools/host_exchange.h"
#include "tools/install_host/manifest.h"
#include "tools/install_host/sandboxes.h"

namespace tolvane::install_host {

namespace {

// What the extension reads in Firefox's runtime.lastError: NativeApp's
// generic error for a host it does not find, may not use or cannot read
// (_throwGenericError in NativeMessaging.sys.mjs), and the text of every
// error that is no ExtensionError (BaseContext.normalizeError in
// ExtensionCommon.sys.mjs): a host that fails to start, ends without a whole
// reply, or replies with what is not JSON.
constexpr const char* NO_SUCH_APPLICATION = "No such native application com.tolvane.launcher";
constexpr const char* UNEXPECTED = "An unexpected error occurred";

std::string wrong_id(std::string_view browser, const std::string& id) {
  return std::string(browser) + " takes a Firefox add-on ID (name@example.org or {uuid}: its manifest's "
         "browser_specific_settings.gecko.id, as about:debugging shows it), not the Chromium extension ID '" + id +
         "'; give the add-on's ID, or name a browser of each kind (--browser firefox --browser chromium) to install "
         "for both at once";
}

std::string manifest_for(const std::string& launcher, const std::vector<std::string>& ids) {
  return manifest_text(launcher, "allowed_extensions", ids);
}

// On Linux, ~/.mozilla/firefox where it holds profiles.ini, else the config
// home's mozilla/firefox where that one does (a new Firefox makes it there,
// as Firefox ESR 153 does), else that of its snap or Flatpak where one does
// (xdg-native-messaging-proxy reads this row's folders for them), else the first.
std::string profile_root_of(const Env& env, const Browser& b) {
  if (env.mac)
    return join_path(application_support(env), b.mac.profile);
  const std::string root = join_path(linux_root(env, b), b.linux_.profile);
  if (b.linux_.config_profile.empty())
    return root;
  const std::string config_root = join_path(config_home(env, b), b.linux_.config_profile);
  if (path_exists(join_path(root, "profiles.ini")))
    return root;
  if (path_exists(join_path(config_root, "profiles.ini")))
    return config_root;
  if (const std::vector<FoundSandbox> boxes = sandboxes_found(env, b); !boxes.empty())
    return boxes.front().profile_root;
  return root;
}

// profiles.ini in one of its profile roots.
bool used(const Env& env, const Browser& b) {
  return path_exists(join_path(profile_root_of(env, b), "profiles.ini"));
}

// Where Firefox's builds lay down libxul, which holds the system folder its
// build has compiled in (nsXREDirProvider.cpp: /usr/lib64/mozilla under
// HAVE_USR_LIB64_DIR, else /usr/lib/mozilla): Debian's ESR, Debian's and
// Fedora's Firefox, Mozilla's own tarball as its docs unpack it.
constexpr const char* LIBXUL[] = {"/usr/lib/firefox-esr/libxul.so", "/usr/lib/firefox/libxul.so",
                                  "/usr/lib64/firefox/libxul.so", "/opt/firefox/libxul.so"};

// Whether the file at `path` holds the bytes `what`: 1, 0, or -1 when it
// cannot be read. A libxul is some 180 MB and every Firefox-kind row asks of
// it, so each answer is kept for the rest of the run and found with memmem
// (the C library's two-way search) rather than a byte-by-byte compare.
int holds(const char* path, std::string_view what) {
  static std::vector<std::pair<std::string, int>> answers;
  std::string key = std::string(path) + '\n' + std::string(what);
  for (const auto& [asked, answer] : answers) {
    if (asked == key)
      return answer;
  }
  int answer = -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    void* map = fstat(fd, &st) == 0 && st.st_size > 0
                    ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                    : MAP_FAILED;
    close(fd);
    if (map != MAP_FAILED) {
      answer = memmem(map, static_cast<size_t>(st.st_size), what.data(), what.size()) ? 1 : 0;
      munmap(map, static_cast<size_t>(st.st_size));
    }
  }
  answers.emplace_back(std::move(key), answer);
  return answer;
}

// The system folder the installed Firefox has compiled in, told by its
// libxul: the lib64 one where a libxul names it and not the other. Where no
// libxul says, /usr/lib64/mozilla where that folder exists (Fedora's
// mozilla-filesystem package lays it down), else /usr/lib/mozilla.
// Unverified on Fedora: read from Firefox's source, tried with Debian's ESR.
std::string linux_system_folder(const Browser& b) {
  if (b.linux_.system_lib64.empty())
    return std::string(b.linux_.system);
  const std::string lib64(parent_folder(b.linux_.system_lib64));
  const std::string lib(parent_folder(b.linux_.system));
  for (const char* libxul : LIBXUL) {
    // Each as a whole C string, its NUL included.
    const int names_lib64 = holds(libxul, std::string_view(lib64.c_str(), lib64.size() + 1));
    const int names_lib = holds(libxul, std::string_view(lib.c_str(), lib.size() + 1));
    if (names_lib64 == 1 && names_lib != 1)
      return std::string(b.linux_.system_lib64);
    if (names_lib == 1 && names_lib64 != 1)
      return std::string(b.linux_.system);
  }
  if (is_dir(lib64))
    return std::string(b.linux_.system_lib64);
  return std::string(b.linux_.system);
}

// Firefox's ~/.mozilla may not exist where its profiles lie in the config
// home; making it moves no profile (Firefox ESR 153 keeps to the config home).
std::string unmade_folder(const Env& env, const Browser& b, const std::string& folder) {
  if (used(env, b))
    return {};
  const std::string name(b.name);
  return name + " has not run here as this user (no profiles.ini in " + profile_root_of(env, b) + "), and creating " +
         parent_folder(folder) + " would make it look installed; start " + name + " once, or name the browser you use "
         "with --browser";
}

// Firefox 157 and later reach hosts outside the sandbox through
// xdg-native-messaging-proxy, where the pref and the Flatpak's permission
// allow (check/sandbox.cpp); else the host runs inside the sandbox.
std::string flatpak_note(const Browser& b, const std::string& app) {
  return "a Flatpak " + std::string(b.name) + " (" + std::string(b.flatpak) + ") is here: it reaches the manifest "
         "installed for " + std::string(b.name) + " only through xdg-native-messaging-proxy (Firefox 157 or later, "
         "the pref widget.use-xdg-desktop-portal.native-messaging-proxy set, and flatpak override --user "
         "--talk-name=org.freedesktop.NativeMessagingProxy " + std::string(b.flatpak) + "); without it, it reads " +
         app + "/.mozilla/native-messaging-hosts and runs hosts inside its sandbox, where the launcher cannot start "
         "the server; --check tells each piece; unverified: not tried with the Flatpak";
}

// The manifest at `path` judged for the add-on `id`; a file that cannot be
// read is passed over with the system's words, and one larger than this
// check reads is not judged.
firefox::Judgement judge_file(const std::string& path, const std::string& id, nlohmann::ordered_json* m) {
  std::string text, err;
  switch (read_whole_file(path, MANIFEST_READ_LIMIT, &text, &err)) {
  case WholeRead::read:
    return firefox::judge_manifest(text, id, m);
  case WholeRead::too_large:
    return {"it is larger than the " + std::to_string(MANIFEST_READ_LIMIT / (1024 * 1024)) +
                " MiB this check reads; whether Firefox takes it is not known",
            true};
  case WholeRead::not_regular:
    return {err + "; whether Firefox takes it is not known", true};
  case WholeRead::failed:
    break;
  }
  return {err};
}

// The add-ons that manifest `read` allows, kept for a fix after those given:
// a fix drops none that the manifest allows already.
void keep_allowed(Findings& f, const nlohmann::ordered_json& read) {
  if (!read.is_object() || !read.contains("allowed_extensions") || !read["allowed_extensions"].is_array())
    return;
  for (const auto& entry : read["allowed_extensions"])
    if (entry.is_string() && is_addon_id(entry.get<std::string>()) &&
        std::find(f.known.begin(), f.known.end(), entry.get<std::string>()) == f.known.end())
      f.known.push_back(entry.get<std::string>());
}

// The per-user manifest, then the system one; each that Firefox cannot read
// or take is passed over for the next (_tryPaths), and with none it tells the
// extension NO_SUCH_APPLICATION. It runs the host with the manifest's path
// and the add-on's ID for arguments, in the folder of the path as written
// (NativeApp's constructor in NativeMessaging.sys.mjs).
std::optional<std::vector<std::string>> check_manifest(Findings& f, const Target& t) {
  f.known = f.o.addon_ids;
  const std::string id = f.o.addon_ids.empty() ? std::string() : f.o.addon_ids.front();
  const std::string file = std::string(NAME) + ".json";
  std::string manifest, passed_over;
  bool unknown = false;
  nlohmann::ordered_json m;
  for (const auto& [folder, kind] : {std::pair{t.user_folder, "per user"}, std::pair{t.system_folder, "system"}}) {
    if (folder.empty())
      continue;
    const std::string path = join_path(folder, file);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
      continue;
    nlohmann::ordered_json read;
    const firefox::Judgement j = judge_file(path, id, &read);
    unknown = unknown || j.unknown;
    if (j.refusal.empty()) {
      keep_allowed(f, read);
      manifest = path;
      m = std::move(read);
      f.ok("Firefox takes " + path + " (" + kind + ")");
      break;
    }
    passed_over += (passed_over.empty() ? "" : "; ") + path + ": " + j.refusal;
    keep_allowed(f, read);
    if (read.is_object() && read.contains("path") && read["path"].is_string() && f.fix_folder.empty())
      f.find_launcher_folder(read["path"].get<std::string>());
  }
  if (manifest.empty()) {
    if (passed_over.empty()) {
      std::string looked = join_path(t.user_folder, file);
      if (!t.system_folder.empty())
        looked += " nor " + join_path(t.system_folder, file);
      f.fault("no manifest: neither " + looked + " exists", f.install_fix("install one"), NO_SUCH_APPLICATION);
      return std::nullopt;
    }
    if (unknown)
      f.prediction = "not known: a manifest this check cannot judge";
    f.fault("no manifest that Firefox takes: it passes over " + passed_over, f.rewrite(),
            unknown ? nullptr : NO_SUCH_APPLICATION);
    return std::nullopt;
  }
  if (!passed_over.empty())
    f.note("Firefox passes over " + passed_over);
  const std::string path = m["path"].get<std::string>();
  f.find_launcher_folder(path);
  std::string allowed_list;
  for (const auto& entry : m["allowed_extensions"])
    allowed_list += (allowed_list.empty() ? "" : ", ") + entry.get<std::string>();
  if (id.empty()) {
    f.warn("it allows " + allowed_list + "; without --extension-id this cannot tell whether your add-on is " +
           "among them (one not allowed gets \"" + NO_SUCH_APPLICATION + "\")");
    f.wired = false;
  } else {
    f.ok("it allows " + allowed_list);
  }
  for (const std::string& other : f.o.addon_ids) {
    const auto& list = m["allowed_extensions"];
    if (std::find(list.begin(), list.end(), other) == list.end()) {
      f.fault("add-on " + other + " is not allowed by " + manifest + ", which allows " + allowed_list +
                  firefox::case_differs(list, other),
              f.install_fix("allow it"), NO_SUCH_APPLICATION);
      return std::nullopt;
    }
  }
  return std::vector<std::string>{path, manifest, id.empty() ? m["allowed_extensions"][0].get<std::string>() : id};
}

// Firefox's _startRead names the length it refuses.
std::string too_long(size_t length) {
  return "Native application tried to send a message of " + std::to_string(length) +
         " bytes, which exceeds the limit of " + std::to_string(BROWSER_FRAME_LIMIT) + " bytes.";
}

}  // namespace

const Kind FIREFOX = {
    .name = "Firefox",
    .word = "firefox",
    .addon_ids = true,
    .id_name = "a Firefox add-on ID",
    .id_wanted = "a Firefox add-on ID (name@example.org or {uuid}, as about:debugging shows it)",
    .linux_hosts = "native-messaging-hosts",
    .no_user_data_dir = "--user-data-dir is Chromium's; Firefox reads the same manifest folders whatever its "
                        "profile (-profile moves none): install with --browser firefox alone",
    .wrong_id = wrong_id,
    .manifest_text = manifest_for,
    .profile_root = profile_root_of,
    .profile_used = used,
    .linux_system_folder = linux_system_folder,
    .unmade_folder = unmade_folder,
    .flatpak_note = flatpak_note,
    .check_manifest = check_manifest,
    // Firefox reads the first frame with Subprocess's readJSON and hands it
    // over before it reads on; an error that is no ExtensionError reaches the
    // extension as UNEXPECTED. Its Subprocess refuses a command that is no
    // executable file, and reports a failed spawn. A host that exits with a
    // failure just after its reply may have its exit seen first: Firefox ESR
    // 153 answered UNEXPECTED so under load, and the reply otherwise.
    .ends =
        {
            .not_found = NO_SUCH_APPLICATION,
            .path_to_nothing = UNEXPECTED,
            .not_json = UNEXPECTED,
            .no_whole_reply = UNEXPECTED,
            .unread = UNEXPECTED,
            .cannot_run = UNEXPECTED,
            .cannot_run_mac = UNEXPECTED,
            .cannot_run_race = nullptr,
            .drops_bom = true,
            .failed_exit = UNEXPECTED,
            .past_reply = nullptr,
            .too_long = too_long,
        },
};

}  // namespace tolvane::install_host
