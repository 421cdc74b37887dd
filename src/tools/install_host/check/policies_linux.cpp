// Linux: a browser's mandatory policies are the files of <folder>/managed,
// its recommended ones those of <folder>/recommended (ConfigDirPolicyLoader).
#include "base/files.h"
#include "tools/install_host/check/policies.h"

namespace tolvane::install_host {

std::vector<PolicySource> mandatory_sources(const PolicyPlace& place, std::string* where) {
  const std::string folder = join_path(place.linux_folder, "managed");
  *where = "looked in " + folder;
  return folder_sources(folder);
}

std::vector<PolicySource> recommended_sources(const PolicyPlace& place) {
  return folder_sources(join_path(place.linux_folder, "recommended"));
}

}  // namespace tolvane::install_host
