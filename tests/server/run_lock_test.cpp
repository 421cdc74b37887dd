#include "server/run_lock.h"

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;

// Catches: a lock that is not exclusive, one that is never released, a wait
// that never ends, or a folder without a lock file taken for a failure.
TEST(LockFile, OneHolderAtATimeAndABoundedWait) {
  Tree tree = make_tree();
  const std::string path = (tree.here / ".tolvane.lock").string();
  using std::chrono::milliseconds;
  int first = -1;
  std::string err;
  ASSERT_TRUE(lock_file(path, milliseconds(50), &first, &err));
  ASSERT_GE(first, 0);
  EXPECT_EQ(fcntl(first, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // never inherited by a server

  int second = -1;
  EXPECT_FALSE(lock_file(path, milliseconds(50), &second, &err));
  EXPECT_EQ(second, -1);
  EXPECT_EQ(err, path + ": Resource temporarily unavailable");

  unlock_file(first);
  EXPECT_TRUE(lock_file(path, milliseconds(50), &second, &err));
  EXPECT_GE(second, 0);
  unlock_file(second);
  EXPECT_TRUE(fs::exists(path));  // kept, empty, for the next run
  EXPECT_EQ(fs::file_size(path), 0u);

  int none = 7;
  EXPECT_TRUE(lock_file((tree.here / "missing" / ".tolvane.lock").string(), milliseconds(50), &none, &err));
  EXPECT_EQ(none, -1);  // no lock to be had: the run goes on unlocked
  fs::remove_all(tree.root);
}

}  // namespace
}  // namespace tolvane
