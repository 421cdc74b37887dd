// macOS: a browser's mandatory policies are the values forced for its
// preferences domain (PolicyLoaderMac takes a value as mandatory where
// CFPreferencesAppValueIsForced), which are the managed preferences a
// configuration profile or MCX writes: /Library/Managed Preferences/DOMAIN.plist
// for the computer and /Library/Managed Preferences/USER/DOMAIN.plist for the
// user, the user's searched first (so it is the later, winning, source here).
// plutil, on every Mac, turns a plist of either format into JSON. The
// recommended values (the user's own preferences) are not read: the browser
// applies none of them to native messaging.
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/user_name.h"
#include "tools/install_host/check/policies.h"
#include "tools/install_host/shell_word.h"

namespace tolvane::install_host {

namespace {

constexpr std::string_view MANAGED = "/Library/Managed Preferences";

// The plist at `path` as JSON, by plutil; *problem set where it fails (a
// plist with a date or data value has no JSON form, and plutil says so).
PolicySource as_json(const std::string& path) {
  PolicySource s{path, {}, {}};
  const std::string command = "/usr/bin/plutil -convert json -o - " + shell_word(path) + " 2>&1";
  FILE* out = popen(command.c_str(), "r");
  if (!out) {
    s.problem = "plutil could not be run";
    return s;
  }
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;)
    s.text.append(buf, n);
  const int status = pclose(out);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!s.text.empty() && (s.text.back() == '\n' || s.text.back() == ' '))
      s.text.pop_back();
    s.problem = "plutil -convert json: " + (s.text.empty() ? std::string("it failed") : s.text);
  }
  return s;
}

}  // namespace

std::vector<PolicySource> mandatory_sources(const PolicyPlace& place, std::string* where) {
  const std::string file = std::string(place.mac_domain) + ".plist";
  const std::string machine = join_path(MANAGED, file);
  const std::string user = join_path(join_path(MANAGED, user_name(getuid())), file);
  *where = "looked in " + machine + " and " + user;
  std::vector<PolicySource> sources;
  for (const std::string& path : {machine, user})
    if (path_exists(path))
      sources.push_back(as_json(path));
  return sources;
}

std::vector<PolicySource> recommended_sources(const PolicyPlace&) { return {}; }

}  // namespace tolvane::install_host
