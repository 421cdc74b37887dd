#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::install_host::firefox {

/// What Firefox makes of one host manifest's text.
struct Judgement {
  std::string refusal;  // why Firefox passes over it; "" when it takes it
  bool unknown = false; // too large for this check to read, so whether Firefox takes it is not known
};


/// The manifest text `text` judged as Firefox's NativeManifests.sys.mjs does
/// for the add-on `id` ("" for any it allows): _tryPath (IOUtils.readJSON:
/// UTF-8, then JSON.parse) and parseManifest (the schema
/// manifest.NativeManifest of schemas/native_manifest.json, then type, name,
/// an absolute path and allowed_extensions). *m gets the manifest, once it
/// reads as JSON.
Judgement judge_manifest(std::string_view text, const std::string& id, nlohmann::ordered_json* m);

/// "" when `allowed` (allowed_extensions) holds `id`, or no entry that differs
/// from it in case alone; else what to say of that entry: Firefox compares an
/// add-on's ID with Array.includes, case and all (NativeManifests.sys.mjs).
std::string case_differs(const nlohmann::ordered_json& allowed, const std::string& id);

}  // namespace tolvane::install_host::firefox
