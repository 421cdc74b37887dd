#include "tools/install_host/findings.h"

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "server/launch_plan.h"
#include "tools/install_host/shell_word.h"

namespace tolvane::install_host {

std::string self_command(bool quoted) {
  const char* self = std::getenv("INSTALL_HOST_COMMAND");
  const std::string command = self && *self ? self : "scripts/install-host";
  return quoted ? shell_word(command) : command;
}

void Findings::ok(const std::string& what) { std::printf("%s: ok: %s\n", label.c_str(), what.c_str()); }

void Findings::note(const std::string& what) { std::printf("%s: note: %s\n", label.c_str(), what.c_str()); }

void Findings::warn(const std::string& what) { std::printf("%s: warning: %s\n", label.c_str(), what.c_str()); }

void Findings::or_else(const char* last_error, const std::string& when) {
  if (prediction == std::string("\"") + last_error + "\"")
    return;
  prediction += std::string(" | \"") + last_error + "\"";
  note("the extension may get \"" + std::string(last_error) + "\" instead, " + when);
}

void Findings::fault(const std::string& what, const Fix& fix, const char* last_error) {
  wired = false;
  std::printf("%s: FAULT: %s", label.c_str(), what.c_str());
  if (last_error)
    std::printf(" (the extension gets \"%s\")", last_error);
  std::printf("; %s%s\n", fix.how.c_str(), fix.command.empty() ? "" : ":");
  if (!fix.command.empty())
    std::printf("%s:   run: %s\n", label.c_str(), fix.command.c_str());
  if (last_error && prediction.empty())
    prediction = std::string("\"") + last_error + "\"";
}

namespace {

// The install's flags for this target beside --into: the browser, its
// profile or the system folder, and the IDs known ("" for none).
std::string install_flags(const Findings& f) {
  std::string line;
  if (f.t.manifest_dir)
    line += " --manifest-dir " + shell_word(f.t.user_folder) + " --kind " + std::string(f.t.kind->word);
  else if (!f.o.user_data_dir.empty())
    line += " --browser " + shell_word(f.o.browser) + " --user-data-dir " + shell_word(f.o.user_data_dir);
  else
    line += " --browser " + f.label;
  if (f.o.system)
    line += " --system";
  for (const std::string& id : f.known)
    line += " --extension-id " + id;
  return line;
}

}  // namespace

std::string Findings::install_command() const {
  if (fix_folder.empty() || known.empty())
    return {};
  return self_command() + " --into " + shell_word(fix_folder) + install_flags(*this);
}

Fix Findings::install_fix(const std::string& how) const {
  const std::string command = install_command();
  if (!command.empty())
    return {how, command};
  return {how + " with " + self_command() + " --into your launcher folder" + install_flags(*this) +
              (known.empty() ? " and --extension-id with your extension's ID" : "") +
              " (your launcher folder is the one that holds server.py or tolvane-server, which this check cannot "
              "know)",
          {}};
}

Fix Findings::rewrite() const { return install_fix("rewrite it"); }

void Findings::find_launcher_folder(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return;
  if (path_exists(path))
    launcher_folder = parent_folder(real_path(path));
  fix_folder = launcher_folder;
  if (!fix_folder.empty())
    return;
  const std::string folder = real_path(parent_folder(path));
  if (!folder.empty() &&
      (path_exists(join_path(folder, SCRIPT_NAME)) || path_exists(join_path(folder, BIN_NAME))))
    fix_folder = folder;
}

}  // namespace tolvane::install_host
