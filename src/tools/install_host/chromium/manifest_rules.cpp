#include "tools/install_host/chromium/manifest_rules.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "tools/install_host/chromium/origin.h"
#include "tools/install_host/json_rules.h"
#include "tools/install_host/manifest.h"

namespace tolvane::install_host::chromium {

bool valid_host_name(std::string_view name) {
  if (name.empty())
    return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_'))
      return false;
    if (c == '.' && (i == 0 || name[i - 1] == '.' || i == name.size() - 1))
      return false;
  }
  return true;
}

namespace {

// The first field that fails, in the order Chromium's parser asks for them.
std::string first_problem(const nlohmann::json& m, std::vector<Origin>* origins) {
  auto text_of = [&](const char* key) -> const std::string* {
    return m.contains(key) && m[key].is_string() ? m[key].get_ptr<const std::string*>() : nullptr;
  };
  const std::string* name = text_of("name");
  if (!name || !valid_host_name(*name))
    return "its name is missing or not a host name (a-z, 0-9, '.' and '_')";
  const std::string* description = text_of("description");
  if (!description || description->empty())
    return "its description is missing or empty";
  const std::string* type = text_of("type");
  if (!type || *type != "stdio")
    return "its type is not \"stdio\"";
  const std::string* path = text_of("path");
  if (!path || path->empty())
    return "its path is missing or empty";
  if (!m.contains("allowed_origins") || !m["allowed_origins"].is_array())
    return "its allowed_origins is missing or not a list";
  for (const auto& entry : m["allowed_origins"]) {
    if (!entry.is_string())
      return "allowed_origins holds " + entry.dump() + ", which is not a text";
    Origin origin = parse_origin(entry.get<std::string>());
    if (!origin.problem.empty())
      return "allowed origin '" + entry.get<std::string>() + "' " + origin.problem;
    origins->push_back(origin);
  }
  if (*name != NAME)
    return "its name is '" + *name + "', not '" + std::string(NAME) + "' as its file's name says";
  return {};
}

}  // namespace

Manifest judge_manifest(const std::string& file, std::string_view text) {
  Manifest out;
  std::string why;
  std::optional<nlohmann::json> read = read_as_chromium(text, &why);
  if (!read) {
    out.problem = file + " is not JSON as Chromium reads it (" + why + ")";
    return out;
  }
  if (!read->is_object()) {
    out.problem = file + " is not a JSON object";
    return out;
  }
  const nlohmann::json& m = *read;
  if (m.contains("path") && m["path"].is_string())
    out.path = m["path"].get<std::string>();
  std::vector<Origin> origins;
  out.problem = first_problem(m, &origins);
  if (!out.problem.empty())
    return out;
  out.origins = origins.size();
  for (size_t i = 0; i < origins.size(); ++i) {
    if (!origins[i].no_match.empty())
      out.matching_none += "; '" + m["allowed_origins"][i].get<std::string>() + "' " + origins[i].no_match;
    else if (std::find(out.allowed.begin(), out.allowed.end(), origins[i].id) == out.allowed.end())
      out.allowed.push_back(origins[i].id);
  }
  return out;
}

}  // namespace tolvane::install_host::chromium
