// The Chromium family's native messaging policies: read as the browser's
// policy loader reads them, judged as its handlers and
// IsNativeMessagingHostAllowed judge them (Chromium's
// components/policy/core/common/config_dir_policy_loader.cc,
// chrome/browser/extensions/api/messaging/native_messaging_policy_handler.cc
// and chrome_messaging_delegate.cc).
#include "tools/install_host/check/policies.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/os_error.h"
#include "tools/install_host/browser.h"
#include "tools/install_host/chromium/manifest_rules.h"
#include "tools/install_host/findings.h"
#include "tools/install_host/json_rules.h"
#include "tools/install_host/manifest.h"
#include "tools/install_host/shell_word.h"

namespace tolvane::install_host {

namespace {

constexpr std::string_view BLOCKLIST = "NativeMessagingBlocklist";
constexpr std::string_view ALLOWLIST = "NativeMessagingAllowlist";
constexpr std::string_view USER_LEVEL_HOSTS = "NativeMessagingUserLevelHosts";

// What the extension reads when a policy refuses the host
// (kProhibitedByPoliciesError, extensions/browser/api/messaging/message_service.cc),
// and when no manifest is found where the browser still looks.
constexpr const char* PROHIBITED = "Access to the native messaging host was disabled by the system administrator.";
constexpr const char* NOT_FOUND = "Specified native messaging host not found.";

// Sources: Chromium's components/policy/core/common/policy_paths.cc (Linux;
// every channel of Chrome is Google-branded; Chrome for Testing has its own
// folder) and chrome/browser/policy/chrome_browser_policy_connector.cc
// (macOS: Chrome's channels all read com.google.Chrome, Chromium its bundle
// ID); Microsoft's and Brave's administrator guides for theirs. A browser not
// here (Opera, Vivaldi, the Chrome snap) keeps policies where this check does
// not know to look.
constexpr PolicyPlace PLACES[] = {
    {"chrome", "/etc/opt/chrome/policies", "com.google.Chrome"},
    {"chrome-beta", "/etc/opt/chrome/policies", "com.google.Chrome"},
    {"chrome-dev", "/etc/opt/chrome/policies", "com.google.Chrome"},
    {"chrome-canary", "/etc/opt/chrome/policies", "com.google.Chrome"},
    {"chrome-for-testing", "/etc/opt/chrome_for_testing/policies", "com.google.ChromeForTesting"},
    {"chromium", "/etc/chromium/policies", "org.chromium.Chromium"},
    {"edge", "/etc/opt/edge/policies", "com.microsoft.Edge"},
    {"edge-beta", "/etc/opt/edge/policies", ""},
    {"edge-dev", "/etc/opt/edge/policies", ""},
    {"brave", "/etc/brave/policies", "com.brave.Browser"},
};

// A list policy through NativeMessagingHostListPolicyHandler (a
// ListPolicyHandler of strings): not a list unsets it; an entry that is not a
// string, or not a valid name ("*" where `wildcard`), is dropped.
std::optional<ListPolicy> judge_list(std::string_view policy, const nlohmann::json& value, const std::string& from,
                                     bool wildcard, std::vector<std::string>* passed_over) {
  if (!value.is_array()) {
    passed_over->push_back(std::string(policy) + " in " + from + " is not a list: the browser ignores it");
    return std::nullopt;
  }
  ListPolicy list{{}, from};
  for (const nlohmann::json& entry : value) {
    if (!entry.is_string()) {
      passed_over->push_back(std::string(policy) + " in " + from + ": the entry " + entry.dump() +
                             " is not a text, and the browser drops it");
      continue;
    }
    const std::string name = entry.get<std::string>();
    if (!(wildcard && name == "*") && !chromium::valid_host_name(name)) {
      passed_over->push_back(std::string(policy) + " in " + from + ": the entry \"" + name +
                             "\" is not a host name (a-z, 0-9, _ and single dots" +
                             (wildcard ? ", or \"*\"" : "") + "), and the browser drops it");
      continue;
    }
    list.entries.push_back(name);
  }
  return list;
}

// The bytes of the policy file at `path` into *text; false with *err set to
// the system's words where it cannot be read or is no regular file (a FIFO,
// which would hold the check up). Read whole, as Chromium reads it: an
// administrator's file, of whatever size.
bool read_whole(const std::string& path, std::string* text, std::string* err) {
  if (read_whole_file(path, std::numeric_limits<size_t>::max(), text, err) == WholeRead::read)
    return true;
  if (err->rfind(path + ": ", 0) == 0)
    err->erase(0, path.size() + 2);  // the source's name comes before it
  return false;
}

bool contains(const std::optional<ListPolicy>& list, std::string_view name) {
  return list && std::find(list->entries.begin(), list->entries.end(), name) != list->entries.end();
}

std::string quoted_list(const ListPolicy& list) {
  std::string out;
  for (const std::string& e : list.entries)
    out += (out.empty() ? "\"" : ", \"") + e + "\"";
  return "[" + out + "]";
}

}  // namespace

std::string without_trailing_commas(std::string_view text) {
  std::string out(text);
  // The last significant character before each place: a comma counts as
  // trailing only after a value (not after '[', '{', ',' or ':'), as
  // Chromium's parser takes it.
  char before = 0;
  size_t comma = std::string::npos;  // a comma after a value, not yet followed by anything significant
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '"') {
      comma = std::string::npos;
      for (++i; i < out.size() && out[i] != '"'; ++i)
        if (out[i] == '\\')
          ++i;
      before = '"';
      continue;
    }
    if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      while (i < out.size() && out[i] != '\n')
        ++i;
      continue;
    }
    if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      const size_t end = out.find("*/", i + 2);
      i = end == std::string::npos ? out.size() : end + 1;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      continue;
    if ((c == ']' || c == '}') && comma != std::string::npos)
      out[comma] = ' ';
    comma = std::string::npos;
    if (c == ',' && before != 0 && before != '[' && before != '{' && before != ',' && before != ':')
      comma = i;
    before = c;
  }
  return out;
}

NativePolicies native_policies(const std::vector<PolicySource>& sources) {
  NativePolicies p;
  // Each policy's value from the last source that sets it, whole, as
  // PolicyMap::MergeFrom leaves it.
  std::map<std::string_view, std::pair<nlohmann::json, std::string>> set;
  for (const PolicySource& s : sources) {
    if (!s.problem.empty()) {
      p.passed_over.push_back(s.name + " cannot be read (" + s.problem + "): the browser passes over it");
      continue;
    }
    std::string why;
    std::optional<nlohmann::json> value = read_as_chromium(without_trailing_commas(s.text), &why);
    if (!value) {
      p.passed_over.push_back(s.name + " is not JSON to the browser (" + why + "): it passes over the file");
      continue;
    }
    if (!value->is_object()) {
      p.passed_over.push_back(s.name + " is not a JSON object: the browser passes over it");
      continue;
    }
    for (std::string_view policy : {BLOCKLIST, ALLOWLIST, USER_LEVEL_HOSTS})
      if (auto it = value->find(std::string(policy)); it != value->end())
        set[policy] = {*it, s.name};
  }
  if (auto it = set.find(BLOCKLIST); it != set.end())
    p.blocklist = judge_list(BLOCKLIST, it->second.first, it->second.second, true, &p.passed_over);
  if (auto it = set.find(ALLOWLIST); it != set.end())
    p.allowlist = judge_list(ALLOWLIST, it->second.first, it->second.second, false, &p.passed_over);
  if (auto it = set.find(USER_LEVEL_HOSTS); it != set.end()) {
    if (it->second.first.is_boolean()) {
      p.user_level_hosts = it->second.first.get<bool>();
      p.user_level_hosts_from = it->second.second;
    } else {
      p.passed_over.push_back(std::string(USER_LEVEL_HOSTS) + " in " + it->second.second + " is " +
                              it->second.first.dump() + ", not true or false: the browser ignores it");
    }
  }
  return p;
}

HostPolicy host_policy(const NativePolicies& p, std::string_view name) {
  const HostPolicy allowed = p.user_level_hosts == false ? HostPolicy::system_only : HostPolicy::allow_all;
  if (!contains(p.blocklist, name) && !contains(p.blocklist, "*"))
    return allowed;
  if (contains(p.allowlist, name))
    return allowed;
  return HostPolicy::disallow;
}

std::vector<PolicySource> folder_sources(const std::string& folder) {
  std::vector<PolicySource> sources;
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return sources;
  // FileEnumerator's FILES: every entry but the folders, links followed; a
  // std::set's order is the byte order that FilePath's comparison gives.
  std::set<std::string> names;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    struct stat st;
    if (name == "." || name == ".." || (stat(join_path(folder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      continue;
    names.insert(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    PolicySource s{join_path(folder, name), {}, {}};
    read_whole(s.name, &s.text, &s.problem);
    sources.push_back(s);
  }
  return sources;
}

const PolicyPlace* policy_place(std::string_view browser) {
  for (const PolicyPlace& p : PLACES)
    if (p.browser == browser)
      return &p;
  return nullptr;
}

bool check_policies(Findings& f, Target& seen) {
  const std::string browser = f.t.browser ? std::string(f.t.browser->name) : f.o.browser;
  const PolicyPlace* place = policy_place(browser);
  if (!place || (f.env.mac ? place->mac_domain : place->linux_folder).empty()) {
    f.note("where " + browser + " keeps an administrator's policies is not known here: a NativeMessagingBlocklist "
           "or NativeMessagingUserLevelHosts would not be seen (the browser's policy page shows them)");
    return true;
  }
  std::string where;
  const NativePolicies p = native_policies(mandatory_sources(*place, &where));
  for (const std::string& line : p.passed_over)
    f.note(line);
  // Chromium asks IsManagedPreference of each: a recommended value is no policy here.
  const NativePolicies recommended = native_policies(recommended_sources(*place));
  if ((recommended.blocklist && !p.blocklist) || (recommended.allowlist && !p.allowlist) ||
      (recommended.user_level_hosts && !p.user_level_hosts))
    f.note("a recommended native messaging policy is set (" +
           (recommended.blocklist ? recommended.blocklist->from
                                  : recommended.allowlist ? recommended.allowlist->from
                                                          : recommended.user_level_hosts_from) +
           "): the browser applies these only when mandatory, so it changes nothing");

  const std::string host(NAME);
  const HostPolicy decision = host_policy(p, host);
  if (decision == HostPolicy::disallow) {
    const bool all = contains(p.blocklist, "*") && !contains(p.blocklist, host);
    f.fault("the administrator's policy NativeMessagingBlocklist " + quoted_list(*p.blocklist) + " (" +
                p.blocklist->from + ") blocks " + (all ? "every host" : host) + ", and " +
                (p.allowlist ? "NativeMessagingAllowlist " + quoted_list(*p.allowlist) + " (" + p.allowlist->from +
                                   ") does not name " + host
                             : "no NativeMessagingAllowlist names " + host),
            Fix{"ask the administrator for a NativeMessagingAllowlist entry naming " + host +
                    " (a mandatory policy, beside the blocklist)",
                {}},
            PROHIBITED);
    // The browser looks no further, and neither does the check.
    f.note("the manifest and the launcher are not checked: the browser looks for neither while the policy refuses");
    return false;
  }
  const bool blocked = contains(p.blocklist, host) || contains(p.blocklist, "*");
  if (blocked)
    f.ok("the policy NativeMessagingBlocklist " + quoted_list(*p.blocklist) + " (" + p.blocklist->from +
         ") blocks " + (contains(p.blocklist, host) ? host : "every host") + ", but NativeMessagingAllowlist (" +
         p.allowlist->from + ") names " + host);
  else if (p.blocklist)
    f.ok("the policy NativeMessagingBlocklist " + quoted_list(*p.blocklist) + " (" + p.blocklist->from +
         ") does not name " + host);
  if (decision == HostPolicy::allow_all) {
    if (p.user_level_hosts)
      f.ok("the policy NativeMessagingUserLevelHosts is true (" + p.user_level_hosts_from +
           "): per-user manifests are read");
    else if (!p.blocklist)
      f.ok("no mandatory policy limits native messaging hosts (" + where + ")");
    return true;
  }

  // NativeMessagingUserLevelHosts false: the browser looks in the system folder alone.
  const std::string file = host + ".json";
  const std::string mine = join_path(seen.user_folder, file);
  const bool have_mine = path_exists(mine);
  const std::string why = "the policy NativeMessagingUserLevelHosts is false (" + p.user_level_hosts_from +
                          "): the browser reads system-wide manifests only";
  const std::string system = seen.system_folder.empty() ? "" : join_path(seen.system_folder, file);
  seen.user_folder.clear();
  if (!system.empty() && path_exists(system)) {
    f.note(why + (have_mine ? ", not " + mine : ""));
    return true;
  }
  if (system.empty()) {
    f.fault(why + ", and none is known for " + browser + (have_mine ? ": " + mine + " is not read" : ""),
            Fix{"ask the administrator to allow per-user hosts (NativeMessagingUserLevelHosts true)", {}}, NOT_FOUND);
    return false;
  }
  // The command that installs system-wide, as root, with every value known:
  // the launcher folder and the IDs from the per-user manifest, where it has them.
  f.known = f.o.ids;
  if (have_mine) {
    std::string text, err;
    if (read_whole(mine, &text, &err)) {
      const chromium::Manifest m = chromium::judge_manifest(mine, text);
      f.find_launcher_folder(m.path);
      for (const std::string& id : m.allowed)
        if (std::find(f.known.begin(), f.known.end(), id) == f.known.end())
          f.known.push_back(id);
    }
  }
  std::string command;
  if (!f.fix_folder.empty() && !f.known.empty()) {
    command = "sudo " + self_command() + " --into " + shell_word(f.fix_folder) + " --browser " + browser + " --system";
    for (const std::string& id : f.known)
      command += " --extension-id " + id;
  }
  f.fault(why + (have_mine ? ", so " + mine + " is not read" : "") + ", and " + system + " does not exist",
          command.empty() ? Fix{"install system-wide, as root: " + self_command() + " --into your launcher folder "
                                    "--browser " + browser + " --system and --extension-id with your extension's ID",
                                {}}
                          : Fix{"install system-wide, as root", command},
          NOT_FOUND);
  return false;
}

}  // namespace tolvane::install_host
