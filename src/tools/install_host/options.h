#pragma once

#include <string>
#include <vector>

namespace tolvane::install_host {

struct Kind;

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
  bool named = false;                 // browsers named one by one: these, whether they have run or not
  bool force = false;              // --uninstall: remove a manifest another installed browser reads too
  bool stop_server = false;        // --uninstall: stop the server the launcher started, first
  std::string user_data_dir;
  std::string manifest_dir;           // --manifest-dir: the folder itself, for a browser the table lacks
  const Kind* manifest_kind = nullptr;  // --kind: the kind of browser that reads manifest_dir
  bool system = false;
  Action action = Action::install;
};

}  // namespace tolvane::install_host
