#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::install_host::chromium {

/// Whether `name` is a host name as Chromium's
/// NativeMessagingHostManifest::IsValidName takes it: a-z, 0-9, '.' and '_',
/// no dot first, last or twice in a row.
bool valid_host_name(std::string_view name);

/// What Chromium makes of a host manifest's text.
struct Manifest {
  std::string problem;               // why Chromium takes it for no manifest at all; "" when it reads it
  std::string path;                  // its path, wherever it is a text, refused or not (for the fixes)
  size_t origins = 0;                // how many allowed_origins it has
  std::vector<std::string> allowed;  // the extension IDs its origins allow, each once, in their order
  std::string matching_none;         // "; 'ORIGIN' WHY" for each origin taken that matches no extension
};

/// The manifest at `file` with the text `text`, judged as
/// NativeMessagingHostManifest::Parse does (native_messaging_host_manifest.cc):
/// JSON as Chromium reads it, an object, then name, description, type, path
/// and allowed_origins in its order, the first one wrong failing it all, and
/// the name the file's own.
Manifest judge_manifest(const std::string& file, std::string_view text);

}  // namespace tolvane::install_host::chromium
