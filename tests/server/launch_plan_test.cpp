#include "server/launch_plan.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "server/layout.h"
#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;
using Cmd = std::vector<std::string>;

// Catches: the wrong layout chosen, a dangling link taken for an interpreter,
// or a choice made on whether the file can run.
TEST(PlanServerCmd, PrefersBinaryThenVenvThenPython3) {
  Tree tree = make_tree();
  const std::string binary = (tree.here / "tolvane-server").string();
  const std::string venv_py = (tree.repo / ".venv" / "bin" / "python").string();
  const std::string server = (tree.here / "server.py").string();
  fs::create_directories(tree.repo / ".venv" / "bin");

  EXPECT_EQ(plan_server_cmd(binary, venv_py, server), (Cmd{"python3", server}));
  fs::create_symlink(tree.root / "gone", venv_py);
  EXPECT_EQ(plan_server_cmd(binary, venv_py, server), (Cmd{"python3", server}));
  write_file(tree.root / "gone", "");
  EXPECT_EQ(plan_server_cmd(binary, venv_py, server), (Cmd{venv_py, server}));
  write_file(binary, "not a program", fs::perms(0644));
  EXPECT_EQ(plan_server_cmd(binary, venv_py, server), (Cmd{binary}));
  fs::remove_all(tree.root);
}

TEST(Layout, DerivesEveryPathFromTheLauncherFolder) {
  EXPECT_EQ(parent_folder("/a/b/c"), "/a/b");
  EXPECT_EQ(parent_folder("/a"), "/");
  EXPECT_EQ(join_path("/", "x"), "/x");
  EXPECT_EQ(join_path("/a", "x"), "/a/x");
  set_layout("/opt/t\xC3\xB6lvane/host");
  EXPECT_TRUE(SERVER_CMD.empty());  // worked out only for a start
  plan_server();
  EXPECT_EQ(REPO, "/opt/t\xC3\xB6lvane");
  EXPECT_EQ(PID_FILE, "/opt/t\xC3\xB6lvane/host/.tolvane.pid");
  EXPECT_EQ(LOG_FILE, "/opt/t\xC3\xB6lvane/host/.tolvane.log");
  EXPECT_EQ(SERVER_CMD, (Cmd{"python3", "/opt/t\xC3\xB6lvane/host/server.py"}));
}

}  // namespace
}  // namespace tolvane
