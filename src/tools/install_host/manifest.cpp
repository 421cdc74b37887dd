#include "tools/install_host/manifest.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tools/install_host/options.h"

namespace tolvane::install_host {

bool is_extension_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

std::string extension_id(std::string given) {
  constexpr std::string_view SCHEME = "chrome-extension://";
  if (given.rfind(SCHEME, 0) == 0) {
    given.erase(0, SCHEME.size());
    if (!given.empty() && given.back() == '/')
      given.pop_back();
  }
  // Characters, not bytes: a pasted ID may hold letters of other scripts.
  size_t characters = 0;
  for (unsigned char c : given)
    characters += (c & 0xC0) != 0x80;
  const bool lower_a_to_p =
      !given.empty() && std::all_of(given.begin(), given.end(), [](char c) { return c >= 'a' && c <= 'p'; });
  const bool upper_a_to_p =
      !given.empty() && std::all_of(given.begin(), given.end(), [](char c) { return c >= 'A' && c <= 'P'; });
  if (upper_a_to_p && characters == 32)
    refuse("extension ID '" + given + "' is in capitals: an ID is 32 letters a-p in lower case, as "
           "chrome://extensions shows it");
  if (given == SAMPLE_ID)
    refuse("extension ID '" + given + "' is the examples' sample, not your extension's; copy yours from "
           "chrome://extensions with developer mode on");
  if (!lower_a_to_p || characters != 32)
    refuse("extension ID '" + given + "' is not 32 letters a-p in lower case (it has " + std::to_string(characters) +
           " characters); copy it from chrome://extensions with developer mode on");
  return given;
}

std::string manifest_text(const std::string& launcher, const std::vector<std::string>& ids) {
  nlohmann::ordered_json m;
  m["name"] = NAME;
  m["description"] = DESCRIPTION;
  m["path"] = launcher;
  m["type"] = "stdio";
  std::vector<std::string> origins;
  for (const std::string& id : ids) {
    std::string origin = "chrome-extension://" + id + "/";
    if (std::find(origins.begin(), origins.end(), origin) == origins.end())
      origins.push_back(std::move(origin));
  }
  m["allowed_origins"] = origins;
  return m.dump(2) + "\n";
}

}  // namespace tolvane::install_host
