#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::install_host {

/// The host's name, which is also its manifest's file name before ".json".
constexpr std::string_view NAME = "com.tolvane.launcher";
constexpr std::string_view DESCRIPTION = "tolvane launcher: starts, stops and queries the local tolvane server";

/// The sample ID that examples of extension IDs elsewhere show: never a real
/// extension's, and refused, so that a pasted example cannot check green.
constexpr std::string_view SAMPLE_ID = "abcdefghijklmnopabcdefghijklmnop";

/// Whether `text` is a Chromium extension ID: 32 letters a-p, lower case.
bool is_extension_id(std::string_view text);

/// An extension ID from what was given: the ID itself, or a pasted
/// chrome-extension://ID/ origin; refuses anything else, and SAMPLE_ID.
std::string extension_id(std::string given);

/// The manifest for `launcher`, allowing the extensions `ids` (each once).
std::string manifest_text(const std::string& launcher, const std::vector<std::string>& ids);

}  // namespace tolvane::install_host
