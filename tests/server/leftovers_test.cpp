#include "server/leftovers.h"

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/layout.h"
#include "server/process_table.h"
#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;

std::string identity_of(pid_t pid) {
  std::string err;
  std::optional<ProcessFacts> facts = process_facts(pid, &err);
  return facts ? facts->identity : "";
}

// Catches: a dead run's temporary PID file that has no identity beside it
// taken for the server by the time rule (a process older than the file), so
// that a stranger living at that PID becomes the run's record, or is ended.
TEST(Leftovers, ATemporaryPidFileWithoutAnIdentityIsNeverTheServer) {
  Tree tree = make_tree();
  set_layout(tree.here.string());
  SessionLeader stranger;  // alive, this user's, a session leader: all but its identity fits
  const std::string identity = identity_of(stranger.pid);
  ASSERT_FALSE(identity.empty());
  constexpr pid_t RUN = 4242;
  const fs::path left_pid = tree.here / (".tolvane.pid." + std::to_string(RUN));
  const fs::path left_id = tree.here / (".tolvane.id." + std::to_string(RUN));

  // The same files with the identity: the server, as the control.
  write_file(left_pid, std::to_string(stranger.pid));
  write_file(left_id, std::to_string(stranger.pid) + " " + identity);
  pid_t pending = 0;
  EXPECT_EQ(pending_server(&pending).answer, Answer::yes);
  EXPECT_EQ(pending, stranger.pid);

  fs::remove(left_id);
  EXPECT_EQ(pending_server(&pending).answer, Answer::no);
  std::string err;
  ASSERT_TRUE(settle_leftovers(&err)) << err;
  EXPECT_FALSE(fs::exists(left_pid)) << "a leftover that is not ours is removed";
  EXPECT_FALSE(fs::exists(tree.pid_file())) << "and never made the run's record";
  EXPECT_EQ(kill(stranger.pid, 0), 0) << "nor ended";
  fs::remove_all(tree.root);
}

}  // namespace
}  // namespace tolvane
