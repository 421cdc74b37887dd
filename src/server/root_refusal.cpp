#include "server/root_refusal.h"

#include "base/user_name.h"

namespace tolvane {

std::string run_as_owner(const std::string& path, uid_t owner) {
  const std::string name = user_name(owner);
  const std::string uid = "uid " + std::to_string(owner);
  const bool named = name != uid;
  const std::string who = named ? name : "that user";
  return path + " belongs to " + (named ? name + " (" + uid + ")" : "another user (" + uid + ")") +
         ": run the launcher as " + who + ", not as root (sudo -u " + (named ? name : "'#" + std::to_string(owner) + "'") +
         " ...)";
}

}  // namespace tolvane
