#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::install_host {

/// The host's name, which is also its manifest's file name before ".json".
constexpr std::string_view NAME = "com.tolvane.launcher";
constexpr std::string_view DESCRIPTION = "tolvane launcher: starts, stops and queries the local tolvane server";

/// The manifest's description: DESCRIPTION and the version that wrote it.
std::string description();

/// The sample ID that examples of extension IDs elsewhere show: never a real
/// extension's, and refused, so that a pasted example cannot check green.
constexpr std::string_view SAMPLE_ID = "abcdefghijklmnopabcdefghijklmnop";

/// Whether `text` is a Chromium extension ID: 32 letters a-p, lower case.
bool is_extension_id(std::string_view text);

/// Whether `text` is a Firefox add-on ID as its manifests take one
/// (manifest.ExtensionID in Firefox's schemas/manifest.json): a {uuid}, or
/// name@domain of letters, digits, '-', '.' and '_', either in any case.
bool is_addon_id(std::string_view text);

/// An ID as given to --extension-id: a Chromium extension's, or a Firefox add-on's.
struct ExtensionId {
  std::string id;
  bool addon = false;  // a Firefox add-on ID
};

/// The ID in what was given: a Chromium extension ID or its pasted
/// chrome-extension://ID/ origin, or a Firefox add-on ID; refuses anything
/// else, SAMPLE_ID, and a moz-extension:// origin (a profile's own UUID for
/// the add-on, not its ID), saying what to pass instead.
ExtensionId extension_id(std::string given);

/// The most of a manifest file this tool reads: either browser reads one of
/// any size, and past this bound whether it takes it is not known. A
/// manifest holds a few hundred bytes; the bound keeps the reading's memory
/// (linear in the text) small.
constexpr size_t MANIFEST_READ_LIMIT = 1024 * 1024;

/// The manifest for `launcher` with the member `allowed_key` listing the
/// entries `allowed`, each once: the form both kinds share.
std::string manifest_text(const std::string& launcher, std::string_view allowed_key,
                          const std::vector<std::string>& allowed);

}  // namespace tolvane::install_host
