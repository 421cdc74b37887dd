// tolvane-install-host: writes, removes and checks the native messaging host
// manifest through which a browser finds the launcher. scripts/install-host
// runs it; --help says how.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/os_error.h"
#include "messaging/utf8.h"
#include "server/launch_plan.h"
#include "server/layout.h"
#include "tools/host_exchange.h"
#include "tools/install_host/browsers.h"
#include "tools/install_host/deploy.h"
#include "tools/install_host/findings.h"
#include "tools/install_host/check/check.h"
#include "tools/install_host/manifest.h"
#include "tools/install_host/command_line.h"
#include "tools/install_host/refuse.h"
#include "tools/install_host/check/server_checks.h"
#include "tools/install_host/shell_word.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::install_host;

std::string folder_of(const Target& t, const Options& o) { return o.system ? t.system_folder : t.user_folder; }

std::string who(const Target& t, const Options& o) {
  if (t.manifest_dir)
    return "for the browser of " + std::string(t.kind->name) + "'s kind that reads " + t.user_folder;
  return t.browser ? "for " + t.label() : "for the browser profile " + o.user_data_dir;
}

// The targets, or a refusal that names the browsers when none is here.
std::vector<Target> targets_for(const Options& o, const Env& env) {
  std::string said;
  std::vector<Target> targets = choose(o, env, &said);
  if (targets.empty())
    refuse(none_found(o, env));
  if (!said.empty() && o.action != Action::print)
    std::printf("install-host: found %s\n", said.c_str());
  return targets;
}

// The other installed browsers that read target `t`'s manifest too: ", read by
// brave and opera too" for a message, or "".
std::string shared_with(const Target& t, const Options& o, const Env& env, bool installed_only) {
  if (!t.browser)
    return {};
  std::string names;
  for (const Browser* other : sharing(env, *t.browser, o.system))
    if (!installed_only || profile_used(env, *other))
      names += (names.empty() ? "" : " and ") + std::string(other->name);
  return names;
}

// The nearest folder of `path` that exists, itself included.
std::string existing_ancestor(std::string path) {
  while (!is_dir(path) && path != "/")
    path = parent_folder(path);
  return path;
}

// What refuses the install before anything is written: a per-user folder
// whose browser folder does not exist, for a browser found rather than named
// (creating it would make another browser look installed), a system folder
// this user may not write. A browser named gets its folder made: that is
// where it will look once it runs.
void refuse_unwritable(const std::vector<Target>& targets, const Options& o, const Env& env) {
  for (const Target& t : targets) {
    const std::string folder = folder_of(t, o);
    if (o.system) {
      const std::string writable = existing_ancestor(folder);
      if (access(writable.c_str(), W_OK) != 0)
        refuse("cannot write to " + writable + " (for " + folder + "): a system-wide install needs the rights; "
               "rerun it with sudo");
      continue;
    }
    if (!t.browser || is_dir(parent_folder(folder)) || o.named)
      continue;
    if (std::string why = t.kind->unmade_folder(env, *t.browser, folder); !why.empty())
      refuse(why);
  }
}

// The launcher that an existing manifest names; "" when there is none or it
// cannot be read.
std::string manifest_launcher(const std::string& manifest) {
  std::string text, err;
  if (read_whole_file(manifest, MANIFEST_READ_LIMIT, &text, &err) != WholeRead::read)
    return {};
  nlohmann::json m = nlohmann::json::parse(text, nullptr, false, true);
  return m.is_object() && m.contains("path") && m["path"].is_string() ? m["path"].get<std::string>() : "";
}

// The IDs that an existing manifest allows, of either kind: a Chromium
// origin's ID, a Firefox add-on's; none when there is none or it cannot be read.
std::vector<std::string> manifest_ids(const std::string& manifest) {
  std::vector<std::string> ids;
  std::string text, err;
  if (read_whole_file(manifest, MANIFEST_READ_LIMIT, &text, &err) != WholeRead::read)
    return ids;
  const nlohmann::json m = nlohmann::json::parse(text, nullptr, false, true);
  if (!m.is_object())
    return ids;
  constexpr std::string_view SCHEME = "chrome-extension://";
  for (const char* key : {"allowed_origins", "allowed_extensions"}) {
    if (!m.contains(key) || !m[key].is_array())
      continue;
    for (const auto& entry : m[key]) {
      if (!entry.is_string())
        continue;
      std::string id = entry.get<std::string>();
      if (id.rfind(SCHEME, 0) == 0 && id.size() > SCHEME.size() + 1 && id.back() == '/')
        id = id.substr(SCHEME.size(), id.size() - SCHEME.size() - 1);
      ids.push_back(id);
    }
  }
  return ids;
}

// The targets with an ID of their kind; the others, chosen only as every
// browser found, are left out with a note, and none left is refused.
std::vector<Target> with_ids(std::vector<Target> targets, const Options& o) {
  std::vector<Target> kept;
  std::string skipped;
  const Kind* wanted_kind = nullptr;
  for (Target& t : targets) {
    if (!ids_for(o, t).empty()) {
      kept.push_back(std::move(t));
      continue;
    }
    // A browser named is one asked for: it is never left out.
    if (o.named && t.browser)
      refuse(t.label() + " takes " + std::string(t.kind->id_wanted) + ", and none was given: add it with "
             "--extension-id, or leave out --browser " + t.label());
    skipped += (skipped.empty() ? "" : ", ") + t.label();
    wanted_kind = t.kind;
  }
  // Only one kind can lack its IDs: install() refuses a run with none.
  const std::string wanted = wanted_kind ? std::string(wanted_kind->id_wanted) : std::string();
  if (kept.empty())
    refuse("no ID given is of the kind that " + skipped + " takes: give " + wanted + " with --extension-id");
  if (!skipped.empty() && o.action != Action::print)
    std::printf("install-host: left out %s: no ID of its kind was given; add %s with --extension-id to install "
                "for it too\n", skipped.c_str(), wanted.c_str());
  return kept;
}

int install(const Options& o, const Env& env) {
  if (o.ids.empty() && o.addon_ids.empty())
    refuse("give the extension's ID with --extension-id (repeat it for several extensions, or for an extension "
           "in Chromium and its add-on in Firefox)");
  std::vector<Target> targets = with_ids(targets_for(o, env), o);
  if (o.action != Action::print)
    refuse_unwritable(targets, o, env);
  const std::string launcher = prepare_launcher(o, o.action != Action::print);
  if (!valid_utf8(launcher))
    refuse("launcher path '" + launcher + "' is not UTF-8, which a manifest cannot hold");
  std::vector<std::string> done;
  for (const Target& t : targets) {
    const std::string folder = folder_of(t, o);
    const std::string text = t.kind->manifest_text(launcher, ids_for(o, t));
    if (o.action == Action::print) {
      std::printf("folder: %s\n%s", folder.c_str(), text.c_str());
      continue;
    }
    const std::string manifest = join_path(folder, std::string(NAME) + ".json");
    if (std::find(done.begin(), done.end(), manifest) == done.end()) {
      const std::string before = manifest_launcher(manifest);
      if (!before.empty() && before != launcher)
        std::printf("install-host: %s named the launcher %s; it now names %s\n", manifest.c_str(), before.c_str(),
                    launcher.c_str());
      // A rewrite allows the IDs given, and says which of those it allowed
      // it drops.
      const std::vector<std::string>& given = ids_for(o, t);
      std::string dropped, keep;
      for (const std::string& id : manifest_ids(manifest))
        if (std::find(given.begin(), given.end(), id) == given.end())
          dropped += (dropped.empty() ? "" : ", ") + id, keep += " --extension-id " + id;
      if (!dropped.empty())
        std::printf("install-host: %s allowed %s, which it allows no more; to keep %s, install again with%s beside "
                    "the IDs given\n", manifest.c_str(), dropped.c_str(),
                    dropped.find(',') == std::string::npos ? "it" : "them", keep.c_str());
      std::error_code ec;
      const bool made = t.manifest_dir && !is_dir(folder);
      fs::create_directories(folder, ec);
      std::string err;
      if (ec)
        refuse("cannot create it: " + os_error(folder, ec.value()));
      if (made)
        std::printf("install-host: made the manifest folder %s\n", folder.c_str());
      if (!replace_file(manifest, text, 0644, &err))
        refuse("cannot write " + manifest + ": " + err);
      done.push_back(manifest);
    }
    const std::string shared = shared_with(t, o, env, false);
    std::printf("install-host: installed %s %s, launcher %s%s\n", manifest.c_str(), who(t, o).c_str(),
                launcher.c_str(), shared.empty() ? "" : ("; " + shared + " read this file too").c_str());
  }
  for (const std::string& note : sandboxed_browsers(env))
    std::printf("install-host: note: %s\n", note.c_str());
  if (o.action == Action::print)
    return OK;
  // What start would refuse, all of it at once: the browser finds the
  // launcher, but the server would not start.
  const std::vector<std::pair<std::string, Fix>> refusals = start_refusals(parent_folder(launcher));
  for (const auto& [why, fix] : refusals) {
    std::printf("install-host: FAULT: start would refuse: %s; %s%s\n", why.c_str(), fix.how.c_str(),
                fix.command.empty() ? "" : ":");
    if (!fix.command.empty())
      std::printf("install-host:   run: %s\n", fix.command.c_str());
  }
  if (!refusals.empty())
    std::printf("install-host: installed, but start would refuse to run the server until the faults above are "
                "mended\n");
  return refusals.empty() ? OK : FAULTS;
}

// What the launcher at `launcher` answers to `command`, as the browser would
// ask it; null when it gives no JSON reply. The launcher reads no origin, so
// the one passed names no real extension.
nlohmann::json ask_launcher(const std::string& launcher, const char* command) {
  const Exchange x = exchange_as_browser({launcher, "chrome-extension://" + std::string(SAMPLE_ID) + "/"},
                                         parent_folder(launcher), std::string(R"({"command":")") + command + "\"}",
                                         std::chrono::seconds(10));
  if (x.end != Exchange::End::replied)
    return nullptr;
  nlohmann::json reply = nlohmann::json::parse(x.body, nullptr, false);
  return reply.is_discarded() ? nlohmann::json() : reply;
}

// This uninstall's command with --stop-server, as a fix pastes it: the
// browsers and the profile it was given kept.
std::string stop_server_command(const Options& o) {
  return self_command() + " --uninstall" + where_words(o) + " --stop-server";
}

// Before the last manifest that names `launcher` goes: the server that the
// launcher started, still running, is stopped with --stop-server, and refuses
// the uninstall without: once no manifest names it, the extension cannot stop
// it. While `kept` (another manifest, not removed) names it, the extension
// still can, and it is left running.
void settle_server(const std::string& launcher, const std::string& kept, const Options& o) {
  nlohmann::json status = ask_launcher(launcher, "status");
  if (!status.is_object() || status.value("running", false) != true || !status.contains("pid") ||
      !status["pid"].is_number_integer())
    return;
  const std::string pid = std::to_string(status["pid"].get<long long>());
  if (!kept.empty() && !o.stop_server) {
    std::printf("install-host: the server that %s started still runs (PID %s); %s still names the launcher, "
                "through which an extension can stop it\n", launcher.c_str(), pid.c_str(), kept.c_str());
    return;
  }
  if (!o.stop_server)
    refuse("the server that " + launcher + " started still runs (PID " + pid + "), and no manifest would be left "
           "to name the launcher, so no extension could stop it: stop it from the extension, or stop it first with: " +
           stop_server_command(o));
  nlohmann::json stopped = ask_launcher(launcher, "stop");
  if (!stopped.is_object() || stopped.value("ok", false) != true)
    refuse("the server (PID " + pid + ") could not be stopped: " +
           (stopped.is_object() && stopped.contains("error") ? stopped["error"].dump() : std::string("no reply")) +
           "; nothing was removed");
  std::printf("install-host: stopped the server that %s started (PID %s)\n", launcher.c_str(), pid.c_str());
}

// Every manifest file a known browser reads, per user and system-wide, and
// the profile's, each once.
std::vector<std::string> every_manifest(const Options& o, const Env& env) {
  std::vector<std::string> all;
  auto add = [&](const std::string& folder) {
    const std::string file = folder.empty() ? "" : join_path(folder, std::string(NAME) + ".json");
    if (!file.empty() && std::find(all.begin(), all.end(), file) == all.end())
      all.push_back(file);
  };
  if (!o.user_data_dir.empty() && is_dir(o.user_data_dir))
    add(join_path(real_path(o.user_data_dir), "NativeMessagingHosts"));
  if (!o.manifest_dir.empty() && is_dir(o.manifest_dir))
    add(real_path(o.manifest_dir));
  for (const Browser& b : BROWSERS) {
    if (!available(env, b))
      continue;
    const Target t = target_for(env, b);
    add(t.user_folder);
    add(t.system_folder);
  }
  return all;
}

// The first manifest of `manifests`, other than those in `removed`, that
// names `launcher`; "" for none.
std::string still_naming(const std::string& launcher, const std::vector<std::string>& manifests,
                         const std::vector<std::string>& removed) {
  for (const std::string& m : manifests) {
    if (std::find(removed.begin(), removed.end(), m) != removed.end())
      continue;
    const std::string named = manifest_launcher(m);
    if (!named.empty() && (named == launcher || (!real_path(named).empty() && real_path(named) == real_path(launcher))))
      return m;
  }
  return {};
}

int uninstall(const Options& o, const Env& env) {
  std::string said;
  std::vector<Target> targets = choose(o, env, &said);
  // Found rather than named: a browser that has not run here but holds this
  // host's manifest, installed by name, is found by it.
  if (!o.named && o.user_data_dir.empty() && o.manifest_dir.empty())
    for (const Browser& b : BROWSERS) {
      bool listed = false;
      for (const Target& t : targets)
        listed = listed || t.browser == &b;
      if (listed || !available(env, b))
        continue;
      Target t = target_for(env, b);
      struct stat st;
      if (lstat(join_path(folder_of(t, o), std::string(NAME) + ".json").c_str(), &st) == 0)
        targets.push_back(std::move(t));
    }
  if (targets.empty())
    refuse("no browser's profile folder exists here for this user; name the browser with --browser (" +
           browser_names() + ")");
  // What goes, decided before anything does: a server is left running only
  // while a manifest that stays still names its launcher.
  const std::vector<std::string> manifests = every_manifest(o, env);
  std::vector<std::string> removed;
  for (const Target& t : targets) {
    const std::string manifest = join_path(folder_of(t, o), std::string(NAME) + ".json");
    struct stat st;
    if (lstat(manifest.c_str(), &st) == 0 && std::find(removed.begin(), removed.end(), manifest) == removed.end())
      removed.push_back(manifest);
  }
  std::vector<std::string> left;  // the launchers that removed manifests named
  for (const Target& t : targets) {
    const std::string manifest = join_path(folder_of(t, o), std::string(NAME) + ".json");
    struct stat st;
    if (lstat(manifest.c_str(), &st) != 0) {
      std::printf("install-host: nothing to remove %s: %s does not exist\n", who(t, o).c_str(), manifest.c_str());
      continue;
    }
    const std::string shared = shared_with(t, o, env, true);
    const bool all_of_them = !o.named;
    if (!shared.empty() && !o.force && !all_of_them)
      refuse(manifest + " is read by " + shared + " too, which " + (shared.find(" and ") == std::string::npos ?
             "is" : "are") + " installed here: removing it for " + t.label() + " removes it for them; add --force " +
             "to remove it anyway");
    const std::string launcher = manifest_launcher(manifest);
    if (!launcher.empty() && path_exists(launcher) &&
        std::find(left.begin(), left.end(), launcher) == left.end()) {
      settle_server(launcher, still_naming(launcher, manifests, removed), o);
      left.push_back(launcher);
    }
    if (unlink(manifest.c_str()) != 0)
      refuse("cannot remove it: " + os_error(manifest, errno));
    // A manifest folder left empty goes too: no browser makes one, and an
    // install makes it again. One that holds anything else fails to go. A
    // --manifest-dir folder stays: it was named, and what else it is for is
    // not known here.
    if (!o.system && !t.manifest_dir)
      rmdir(folder_of(t, o).c_str());
    std::printf("install-host: removed %s %s%s\n", manifest.c_str(), who(t, o).c_str(),
                shared.empty() ? "" : (", which " + shared + " read too").c_str());
  }
  for (const std::string& launcher : left) {
    const std::string folder = parent_folder(launcher);
    if (const std::string kept = still_naming(launcher, manifests, removed); !kept.empty()) {
      std::printf("install-host: left in place: %s, which %s still names\n", launcher.c_str(), kept.c_str());
      continue;
    }
    std::printf("install-host: left in place: %s and its .tolvane.* files in %s; no manifest names it now: remove "
                "them with: rm -f %s %s/.tolvane.*\n",
                launcher.c_str(), folder.c_str(), shell_word(launcher).c_str(), shell_word(folder).c_str());
  }
  return OK;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  Env env = read_env();
  if (o.action == Action::uninstall)
    return uninstall(o, env);
  if (o.action == Action::check)
    return check(o, env);
  return install(o, env);
}
