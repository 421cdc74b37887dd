#include "server/launch_plan.h"

#include <sys/stat.h>

namespace tolvane {

bool path_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> plan_server_cmd(const std::string& binary, const std::string& venv_py,
                                         const std::string& server) {
  if (path_exists(binary))
    return {binary};
  if (path_exists(venv_py))
    return {venv_py, server};
  return {"python3", server};
}

}  // namespace tolvane
