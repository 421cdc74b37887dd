#include "tools/install_host/manifest.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/version.h"
#include "tools/install_host/refuse.h"

namespace tolvane::install_host {

std::string description() {
  return std::string(DESCRIPTION) + " (version " + std::string(version()) + ")";
}

bool is_extension_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

bool is_addon_id(std::string_view text) {
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  auto hex = [&](char c) { c = lower(c); return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // (?i)^\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}$
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    for (size_t i = 1; i < 37; ++i)
      if ((i == 9 || i == 14 || i == 19 || i == 24) ? text[i] != '-' : !hex(text[i]))
        return false;
    return true;
  }
  // (?i)^[a-z0-9-._]*@[a-z0-9-._]+$
  const size_t at = text.find('@');
  if (at == std::string_view::npos || at + 1 == text.size())
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = lower(text[i]);
    if (i != at && !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
      return false;
  }
  return true;
}

ExtensionId extension_id(std::string given) {
  if (given.rfind("moz-extension://", 0) == 0)
    refuse("'" + given + "' is this Firefox profile's own UUID for the add-on, which differs in every profile, "
           "not its ID: give the add-on's ID, as about:debugging shows it under Extension ID (its manifest's "
           "browser_specific_settings.gecko.id, such as name@example.org or {uuid})");
  if (is_addon_id(given))
    return {given, true};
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
           " characters), as chrome://extensions shows it with developer mode on, nor a Firefox add-on ID "
           "(name@example.org or {uuid}), as about:debugging shows it");
  return {given, false};
}

std::string manifest_text(const std::string& launcher, std::string_view allowed_key,
                          const std::vector<std::string>& allowed) {
  nlohmann::ordered_json m;
  m["name"] = NAME;
  m["description"] = description();
  m["path"] = launcher;
  m["type"] = "stdio";
  std::vector<std::string> once;
  for (const std::string& entry : allowed)
    if (std::find(once.begin(), once.end(), entry) == once.end())
      once.push_back(entry);
  m[std::string(allowed_key)] = once;
  return m.dump(2) + "\n";
}

}  // namespace tolvane::install_host
