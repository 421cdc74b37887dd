/*
 * Chooses the command that runs the server by testing which files exist, from the packaged
 * executable down to a bare python3.
 */
#include "server/launch_plan.h"

#include "base/files.h"

namespace tolvane {

std::string venv_py_of(std::string_view repo) {
  return join_path(join_path(join_path(repo, ".venv"), "bin"), "python");
}

std::vector<std::string> plan_server_cmd(const std::string& binary, const std::string& venv_py,
                                         const std::string& server) {
  if (path_exists(binary))
    return {binary};
  if (path_exists(venv_py))
    return {venv_py, server};
  return {"python3", server};
}

std::vector<std::string> server_cmd_in(std::string_view here) {
  const std::string BINARY = join_path(here, BIN_NAME);
  // For a `here` of /srv/app/launcher this is /srv/app/.venv/bin/python.
  const std::string VENV_PY = venv_py_of(parent_folder(here));
  return plan_server_cmd(BINARY, VENV_PY, join_path(here, SCRIPT_NAME));
}

}  // namespace tolvane
