#pragma once

#include <string>
#include <vector>

#include "tools/install_host/browser.h"
#include "tools/install_host/options.h"

namespace tolvane::install_host {

/// How to mend a fault: in words, and the command that does it where every
/// value it needs is known ("" where one is not).
struct Fix {
  std::string how;
  std::string command;
};

/// The command that runs this installer, as its script names itself; quoted
/// for a command line unless `quoted` is false.
std::string self_command(bool quoted = true);

/// What --check finds for one target, printed one line each as it is found,
/// and what the extension would get.
struct Findings {
  const Options& o;
  const Env& env;
  const Target& t;
  std::string label = {};
  bool wired = true;
  std::string prediction = {};          // the browser's answer to the extension, once known; " | "
                                        // between answers when it depends on which of two things the
                                        // browser sees first
  std::vector<std::string> known = {};  // the IDs a fix can name: --extension-id's, else the manifest's
  std::string launcher_folder = {};     // the real launcher folder, once known
  std::string fix_folder = {};          // the folder a fix installs into: the launcher folder, or where
                                        // the manifest's path points, when a server is there

  /// "LABEL: ok: WHAT", and the like for a note and a warning.
  void ok(const std::string& what);
  void note(const std::string& what);
  void warn(const std::string& what);
  /// Another answer the browser may give instead, by the timing of what it sees.
  void or_else(const char* last_error, const std::string& when);
  /// A fault, how to mend it, and what the extension is told (null where
  /// that is not known); the fix's command, where known, on a line of its
  /// own, to be pasted.
  void fault(const std::string& what, const Fix& fix, const char* last_error);

  /// The install command that mends the manifest, with every value known;
  /// "" while the launcher folder or the IDs are not.
  std::string install_command() const;
  /// `how`, done by the install command, or in words while it lacks a value.
  Fix install_fix(const std::string& how) const;
  /// The fix for a manifest that must be written again.
  Fix rewrite() const;

  /// Sets the launcher folder that the manifest's `path` names, and the
  /// folder a fix installs into: that one, or, for a path to nothing, its
  /// folder when the server is there.
  void find_launcher_folder(const std::string& path);
};

}  // namespace tolvane::install_host
