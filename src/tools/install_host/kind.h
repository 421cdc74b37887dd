#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::install_host {

struct Browser;
struct Env;
struct Findings;
struct Options;
struct Target;

/// What the extension reads in its lastError for each way a host run can
/// end, in one kind of browser's words; null where that end gives none.
struct Ends {
  const char* not_found;        // no manifest where the browser looks
  const char* path_to_nothing;  // a manifest whose path names nothing
  const char* not_json;         // a reply that is not JSON to JSON.parse
  const char* no_whole_reply;   // the host ended without a whole reply frame
  const char* unread;           // the host gone before the browser wrote the message to it
  const char* cannot_run;       // a host that cannot be run, on Linux
  const char* cannot_run_mac;   // and on a Mac
  const char* cannot_run_race;  // what a failed child gone before the write may give instead, on Linux
  bool drops_bom;               // a reply's leading byte-order mark dropped before JSON.parse
  const char* failed_exit;      // null, or what a host's exit with a failure soon after its reply may give
                                // instead, for a browser that may see the exit first
  const char* past_reply;       // null, or what a length field over the limit after the first frame gives,
                                // for a browser that reads on after it in the same read, which can overtake the reply
  std::string (*too_long)(size_t length);  // the text for a reply frame over the browser's limit
};

/// What differs between Chromium's family and Firefox: each kind is one unit
/// (chromium/, firefox/) and each row of the browser table points at one.
struct Kind {
  std::string_view name;            // "Chromium", "Firefox"
  std::string_view word;            // what --kind takes for it: "chromium", "firefox"
  bool addon_ids;                   // takes Firefox add-on IDs, not Chromium extension IDs
  std::string_view id_name;         // the ID it takes, in short
  std::string_view id_wanted;       // the ID it takes and where it is shown, for a message
  std::string_view linux_hosts;     // the manifest folder's name in a Linux browser folder
  const char* no_user_data_dir;     // why --user-data-dir is refused for every browser of the kind; null
                                    // where a row's profile_folder decides
  /// The refusal of another kind's ID `id` for the browser `browser`.
  std::string (*wrong_id)(std::string_view browser, const std::string& id);
  /// The manifest for `launcher` allowing `ids`, each once, in this kind's form.
  std::string (*manifest_text)(const std::string& launcher, const std::vector<std::string>& ids);
  /// The profile root of `b`: where its profiles lie, as far as the check for a used one goes.
  std::string (*profile_root)(const Env& env, const Browser& b);
  /// Whether `b` has run here as this user: its profile root holds what only a used profile has.
  bool (*profile_used)(const Env& env, const Browser& b);
  /// The system-wide manifest folder of `b` on Linux; "" for none.
  std::string (*linux_system_folder)(const Browser& b);
  /// Why an install for `b` may not make the missing parent of its manifest
  /// folder `folder`; "" when it may.
  std::string (*unmade_folder)(const Env& env, const Browser& b, const std::string& folder);
  /// The note for `b` installed as a Flatpak at `app` on Linux.
  std::string (*flatpak_note)(const Browser& b, const std::string& app);
  /// The check of the manifest that target `t`'s browser takes, each finding
  /// reported to `f`: the launcher's argv as the browser would start it, or
  /// absent after a fault.
  std::optional<std::vector<std::string>> (*check_manifest)(Findings& f, const Target& t);
  Ends ends;
};

/// Chromium's family: Chrome, Edge, Brave, Opera, Vivaldi, Thorium, Arc, Comet and Chromium itself.
extern const Kind CHROMIUM;
/// Firefox, its builds (ESR, Developer Edition, Nightly) and its forks.
extern const Kind FIREFOX;

}  // namespace tolvane::install_host
