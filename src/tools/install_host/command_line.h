#pragma once

#include <string>
#include <vector>

#include "tools/install_host/browser.h"
#include "tools/install_host/options.h"

namespace tolvane::install_host {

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

/// The options of `o` that name where it acts (--browser, --user-data-dir,
/// --manifest-dir with --kind, --system), each led by a space, as a fix that
/// pastes a command keeps them.
std::string where_words(const Options& o);

/// Why no browser was found for --browser all (or none): each available one
/// looked for, with where, and how to name one that has not run yet.
std::string none_found(const Options& o, const Env& env);

}  // namespace tolvane::install_host
