#include "tools/install_host/check/mac_checks.h"

#include <cstdio>
#include <optional>
#include <sys/wait.h>

#include "base/files.h"
#include "tools/install_host/check/quarantine.h"
#include "tools/install_host/shell_word.h"

namespace tolvane::install_host {

namespace {

// Whether `path` lies in `folder` or is it.
bool within(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

}  // namespace

// The folders of a Mac whose files macOS's privacy protection (TCC) guards
// from a program that has not been granted them: Desktop, Documents and
// Downloads, iCloud Drive, and every volume but the system's (removable and
// network volumes are mounted under /Volumes; the boot volume's entry there
// is a link to /, which a real path never passes through). Chrome disclaims
// its responsibility for the hosts it starts, so a host answers for itself,
// and its prompt, if any, is seen by nobody. "" when `path` is in none.
std::string guarded_place(const std::string& path, const std::string& home) {
  const struct {
    const char* under_home;
    const char* name;
  } PLACES[] = {{"Desktop", "your Desktop"},
                {"Documents", "your Documents"},
                {"Downloads", "your Downloads"},
                {"Library/Mobile Documents", "iCloud Drive"}};
  for (const auto& place : PLACES)
    if (!home.empty() && within(path, join_path(home, place.under_home)))
      return place.name;
  if (within(path, "/Volumes"))
    return "a removable or network volume";
  return {};
}

void check_privacy(Findings& f, const std::string& folder) {
  const std::string home = real_path(f.env.home);
  const std::string project = parent_folder(folder);
  for (const std::string& path : {folder, project}) {
    const std::string place = guarded_place(path, home.empty() ? f.env.home : home);
    if (place.empty())
      continue;
    return f.warn((path == folder ? "the launcher folder " : "the project ") + path + " is in " + place +
                  ", which macOS's privacy protection guards: the launcher or the server may be refused its files "
                  "(an \"Operation not permitted\") or wait on a prompt that nobody sees; keep the project "
                  "elsewhere, such as a folder of its own in your home (~/tolvane), and install from there");
  }
}

// Gatekeeper's refusal is one that a browser's launch of a host does not survive.
void check_quarantine(Findings& f, const std::string& path, const std::string& what) {
  std::string err;
  std::optional<std::string> value = quarantine_of(path, &err);
  if (!err.empty())
    return f.note("whether " + what + " is quarantined cannot be told: " + err);
  if (!value)
    return;
  f.warn(what + " " + path + " carries " + QUARANTINE + " (it came from a download): Gatekeeper assesses it when it "
         "first runs and may refuse it; if you trust it, clear it: xattr -d " + QUARANTINE + " " + shell_word(path));
}

// An arm64 kernel checks the signature's page hashes as it maps the file and
// fails the exec with EPERM, "Operation not permitted", for a broken or
// missing one: the browser's spawn of the host fails. A tool that edits a
// signed binary (strip, install_name_tool, a patcher) leaves it so.
bool check_signature(Findings& f, const std::string& path) {
  const std::string command = "PATH=\"$PATH:/usr/bin\" codesign --verify --strict " + shell_word(path) + " 2>&1";
  FILE* out = popen(command.c_str(), "r");
  if (!out) {
    f.note("whether the launcher's signature holds cannot be told: codesign could not be run");
    return true;
  }
  std::string said;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;)
    said.append(buf, n);
  const int status = pclose(out);
  while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
    said.pop_back();
  const int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0) {
    f.ok("the launcher " + path + " carries a signature that holds (codesign --verify)");
    return true;
  }
  // codesign exits 1 for a signature that fails; 127 is the shell's "not found".
  if (code != 1) {
    f.note("whether the launcher's signature holds cannot be told: codesign --verify " +
           (code == 127 ? std::string("was not found") : "ended with " + std::to_string(code)) +
           (said.empty() || code == 127 ? "" : ": " + said));
    return true;
  }
  f.fault("the launcher " + path + " has no signature that holds (codesign --verify: " +
              (said.empty() ? std::string("it fails") : said) + "): macOS refuses to run it, \"Operation not "
              "permitted\", before it reads a byte",
          Fix{"sign it again, ad hoc, or install it again from the release archive",
              "codesign --force --sign - " + shell_word(path)},
          f.t.kind->ends.cannot_run_mac);
  return false;
}

}  // namespace tolvane::install_host
