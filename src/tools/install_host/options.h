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
  std::vector<std::string> browsers;  // the browsers named with --browser, each once, in their order
  bool all = false;                   // --browser all: every browser whose profile has been used
  std::string browser = "chrome";     // the one named, or chrome: a --user-data-dir profile's browser
  bool browser_given = false;         // a --browser was given; else every browser whose profile has been used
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

/// The targets chosen by --browser and --user-data-dir: each browser named,
/// whether it has run here or not; for "all", or no --browser at all, those
/// whose profile has been used. *said lists how they were chosen then.
std::vector<Target> choose(const Options& o, const Env& env, std::string* said);

/// The IDs given for target `t`'s kind of browser: add-on IDs for Firefox's,
/// else extension IDs (a --user-data-dir profile is Chromium's).
const std::vector<std::string>& ids_for(const Options& o, const Target& t);

/// Every browser name, for a message: "chrome, chrome-beta, ...".
std::string browser_names();

/// Why no browser was found for --browser all (or none): each available one
/// looked for, with where, and how to name one that has not run yet.
std::string none_found(const Options& o, const Env& env);

}  // namespace tolvane::install_host
