/*
 * Holds the run's paths in private strings that other code reads through const references.
 * set_layout fills them and must run before plan_server, which derives the command from here_path.
 */
#include "server/layout.h"

#include "base/files.h"
#include "server/launch_plan.h"

namespace tolvane {

namespace {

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

void set_layout(std::string here) {
  here_path = std::move(here);
  repo_path = parent_folder(here_path);
  pid_path = join_path(here_path, ".tolvane.pid");
  id_path = join_path(here_path, ".tolvane.id");
  lock_path = join_path(here_path, ".tolvane.lock");
  log_path = join_path(here_path, ".tolvane.log");
  server_path = join_path(here_path, SCRIPT_NAME);
  // Drops a command planned for an earlier folder, so that plan_server plans afresh.
  server_cmd.clear();
}

void plan_server() {
  // A planned command has at least one word, so empty can only mean not planned yet.
  if (!server_cmd.empty())
    return;
  server_cmd = server_cmd_in(here_path);
}

}  // namespace tolvane
