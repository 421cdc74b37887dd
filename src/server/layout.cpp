#include "server/layout.h"

#include "server/launch_plan.h"

namespace tolvane {

namespace {

constexpr const char* BIN_NAME = "tolvane-server";

std::string here_path, repo_path, pid_path, id_path, lock_path, log_path, server_path;
std::vector<std::string> server_cmd;

}  // namespace

const std::string& HERE = here_path;
const std::string& REPO = repo_path;
const std::string& PID_FILE = pid_path;
const std::string& ID_FILE = id_path;
const std::string& LOCK_FILE = lock_path;
const std::string& LOG_FILE = log_path;
const std::string& SERVER = server_path;
const std::vector<std::string>& SERVER_CMD = server_cmd;

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/')
    out += '/';
  out += name;
  return out;
}

std::string parent_folder(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos || slash == 0)
    return "/";
  return std::string(path.substr(0, slash));
}

void fix_layout(std::string here) {
  here_path = std::move(here);
  repo_path = parent_folder(here_path);
  pid_path = join_path(here_path, ".tolvane.pid");
  id_path = join_path(here_path, ".tolvane.id");
  lock_path = join_path(here_path, ".tolvane.lock");
  log_path = join_path(here_path, ".tolvane.log");
  server_path = join_path(here_path, "server.py");
  server_cmd.clear();
}

void fix_launch_plan() {
  if (!server_cmd.empty())
    return;
  const std::string BINARY = join_path(here_path, BIN_NAME);
  const std::string VENV_PY = join_path(join_path(join_path(repo_path, ".venv"), "bin"), "python");
  server_cmd = plan_server_cmd(BINARY, VENV_PY, server_path);
}

}  // namespace tolvane
