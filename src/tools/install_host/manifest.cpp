#include "tools/install_host/manifest.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tools/install_host/options.h"

namespace tolvane::install_host {

std::string extension_id(std::string given) {
  constexpr std::string_view SCHEME = "chrome-extension://";
  if (given.rfind(SCHEME, 0) == 0) {
    given.erase(0, SCHEME.size());
    if (!given.empty() && given.back() == '/')
      given.pop_back();
  }
  bool letters = !given.empty() && std::all_of(given.begin(), given.end(), [](char c) { return c >= 'a' && c <= 'p'; });
  if (!letters || given.size() != 32)
    refuse("extension ID '" + given + "' is not 32 letters a-p (it has " + std::to_string(given.size()) +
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
