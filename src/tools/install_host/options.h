#pragma once

#include <string>
#include <vector>

#include "tools/install_host/browsers.h"

namespace tolvane::install_host {

/// What a run does: write the manifests, remove them, show them, or check them.
enum class Action { install, check, print, uninstall };  // the flags in their alphabetical order

/// What the command line asked for.
struct Options {
  std::vector<std::string> ids;        // Chromium extension IDs
  std::vector<std::string> addon_ids;  // Firefox add-on IDs
  std::string launcher;         // as given; empty for the built one
  std::string into;
  std::string browser = "chrome";  // for --user-data-dir alone: the system folder's browser
  bool browser_given = false;      // else every browser whose profile folder exists
  bool force = false;              // --uninstall: remove a manifest another installed browser reads too
  bool stop_server = false;        // --uninstall: stop the server the launcher started, first
  std::string user_data_dir;
  bool system = false;
  Action action = Action::install;
};

/// The option that names `a`, for a message: "--check".
const char* action_flag(Action a);

/// The options of `argv`; refuses what it cannot take, with the reason.
Options parse(int argc, char** argv);

/// The targets chosen by --browser and --user-data-dir; for "all", or no
/// --browser at all, those whose profile root exists. *said lists how they
/// were chosen then.
std::vector<Target> choose(const Options& o, const Env& env, std::string* said);

/// The IDs given for target `t`'s kind of browser: add-on IDs for Firefox's,
/// else extension IDs (a --user-data-dir profile is Chromium's).
const std::vector<std::string>& ids_for(const Options& o, const Target& t);

/// Every browser name, for a message: "chrome, chrome-beta, ...".
std::string browser_names();

}  // namespace tolvane::install_host
