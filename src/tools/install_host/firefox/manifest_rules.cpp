#include "tools/install_host/firefox/manifest_rules.h"

#include <algorithm>
#include <cctype>

#include "messaging/utf8.h"
#include "tools/install_host/json_rules.h"
#include "tools/install_host/manifest.h"

namespace tolvane::install_host::firefox {

namespace {

// Why it is refused, or "" when it is taken: every finding but the one this
// check cannot judge.
std::string refusal(std::string_view text, const std::string& id, nlohmann::ordered_json* m) {
  if (!valid_utf8(text))
    return "it is not UTF-8, which IOUtils.readJSON refuses";
  const std::string json = without_bom(std::string(text));
  std::string why;
  std::optional<nlohmann::ordered_json> read = read_as_javascript(json, &why);
  if (!read)
    return "it is not JSON to JSON.parse (" + why + ")";
  *m = std::move(*read);
  if (!m->is_object())
    return "it is not a JSON object";
  // The schema: these five members and no other, each of its type.
  for (const auto& [key, value] : m->items())
    if (key != "name" && key != "description" && key != "path" && key != "type" && key != "allowed_extensions")
      return "it has the member \"" + key + "\", which Firefox's schema for a host manifest does not allow";
  auto text_member = [&](const char* key) -> const std::string* {
    return m->contains(key) && (*m)[key].is_string() ? (*m)[key].get_ptr<const std::string*>() : nullptr;
  };
  const std::string* name = text_member("name");
  const std::string* type = text_member("type");
  const std::string* host_path = text_member("path");
  if (!name || !text_member("description") || !host_path || !type)
    return "it lacks name, description, path or type as texts";
  const bool word_dots = !name->empty() && name->front() != '.' && name->back() != '.' &&
                         name->find("..") == std::string::npos &&
                         std::all_of(name->begin(), name->end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
                         });
  if (!word_dots)
    return "its name '" + *name + "' is not words joined by dots";
  if (*type != "stdio" && *type != "pkcs11")
    return "its type '" + *type + "' is neither stdio nor pkcs11";
  if (!m->contains("allowed_extensions") || !(*m)["allowed_extensions"].is_array() ||
      (*m)["allowed_extensions"].empty())
    return "its allowed_extensions is missing, not a list, or empty";
  for (const auto& entry : (*m)["allowed_extensions"])
    if (!entry.is_string() || !is_addon_id(entry.get<std::string>()))
      return "allowed_extensions holds " + javascript_text(entry) + ", which is no add-on ID (name@domain or {uuid})";
  if (*type != "stdio")
    return "its type is '" + *type + "', not \"stdio\"";
  if (*name != NAME)
    return "its name is '" + *name + "', not '" + std::string(NAME) + "'";
  if (host_path->empty() || host_path->front() != '/')
    return "its path '" + *host_path + "' is not absolute";
  if (id.empty())
    return {};
  for (const auto& entry : (*m)["allowed_extensions"])
    if (entry.get<std::string>() == id)
      return {};
  return "it does not allow the add-on " + id + case_differs((*m)["allowed_extensions"], id);
}

}  // namespace

std::string case_differs(const nlohmann::ordered_json& allowed, const std::string& id) {
  auto lower = [](std::string text) {
    for (char& c : text)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  if (!allowed.is_array())
    return {};
  for (const auto& entry : allowed)
    if (entry.is_string() && entry.get<std::string>() == id)
      return {};
  for (const auto& entry : allowed)
    if (entry.is_string() && lower(entry.get<std::string>()) == lower(id))
      return " (it allows " + entry.get<std::string>() + ", which differs in case alone: Firefox compares add-on "
             "IDs case and all, so give the ID exactly as about:debugging shows it)";
  return {};
}

Judgement judge_manifest(std::string_view text, const std::string& id, nlohmann::ordered_json* m) {
  return {refusal(text, id, m)};
}

}  // namespace tolvane::install_host::firefox
