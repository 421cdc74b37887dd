#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::install_host {

struct Findings;
struct Target;

/// What a Chromium-family browser's policies decide for one host, in the
/// terms of IsNativeMessagingHostAllowed (chrome_messaging_delegate.cc).
enum class HostPolicy { allow_all, system_only, disallow };

/// A list policy as Chromium's handler leaves it: the entries it keeps, and
/// the source that set it.
struct ListPolicy {
  std::vector<std::string> entries;
  std::string from;
};

/// The three native messaging policies in force, each absent when unset or
/// refused, and what the browser passed over on the way, one line each.
struct NativePolicies {
  std::optional<ListPolicy> blocklist;
  std::optional<ListPolicy> allowlist;
  std::optional<bool> user_level_hosts;
  std::string user_level_hosts_from;
  std::vector<std::string> passed_over;
};

/// One source of policy: where it is, and the text of its JSON object, or
/// why it could not be read (then `text` is unused).
struct PolicySource {
  std::string name;
  std::string text;
  std::string problem;
};

/// `sources`, lowest precedence first, merged as Chromium's policy loader
/// merges them (the last source that sets a policy decides it, whole) and
/// judged as its handlers judge them: a source that is not a JSON object to
/// Chromium's reader (comments and trailing commas allowed) is passed over, a
/// value of the wrong type unsets its policy, a list entry that is not a
/// string or not a valid host name ("*" too, in NativeMessagingBlocklist
/// alone) is dropped.
NativePolicies native_policies(const std::vector<PolicySource>& sources);

/// The decision for host `name` under `p`, as Chromium makes it.
HostPolicy host_policy(const NativePolicies& p, std::string_view name);

/// `text` with each trailing comma of an array or an object (one, after a
/// value) made a space, so that Chromium's reader, which takes those with
/// JSON_ALLOW_TRAILING_COMMAS, may be followed by one that does not.
std::string without_trailing_commas(std::string_view text);

/// The files of the policy folder `folder` as Chromium's config-dir loader
/// reads them: every file whatever its name (links followed), in byte order
/// of their names; none where the folder is not there.
std::vector<PolicySource> folder_sources(const std::string& folder);

/// Where one browser reads its policies: the Linux folder holding managed/
/// and recommended/ ("" where not known), and the macOS preferences domain.
struct PolicyPlace {
  std::string_view browser;
  std::string_view linux_folder;
  std::string_view mac_domain;
};

/// The policy place of the browser named `browser`; null where not known.
const PolicyPlace* policy_place(std::string_view browser);

/// The sources of `place`'s mandatory policies on this system, lowest
/// precedence first, and where they are read in words (*where): on Linux the
/// files of its managed/ folder (policies_linux.cpp), on a Mac its managed
/// preferences, the computer's then the user's, each as plutil turns it into
/// JSON (policies_apple.cpp). Empty where none is there.
std::vector<PolicySource> mandatory_sources(const PolicyPlace& place, std::string* where);

/// The sources of `place`'s recommended policies that Chromium reads as such:
/// recommended/ on Linux; none on a Mac, where this check does not read them.
std::vector<PolicySource> recommended_sources(const PolicyPlace& place);

/// --check's step before a Chromium-family manifest is looked for: what the
/// policies decide for the host, a FAULT with its fix where they refuse it.
/// Clears `seen`'s per-user folder where the browser reads only system-wide
/// manifests. False where the browser then looks at no manifest at all.
bool check_policies(Findings& f, Target& seen);

}  // namespace tolvane::install_host
