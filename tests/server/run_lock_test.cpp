#include "server/run_lock.h"

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/user_name.h"
#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;

// Catches: a lock that is not exclusive, one that is never released, a wait
// that never ends, or a lock that cannot be had taken for none: two runs
// would then go on side by side.
TEST(LockFile, OneHolderAtATimeAndABoundedWait) {
  Tree tree = make_tree();
  const std::string path = (tree.here / ".tolvane.lock").string();
#if defined(__linux__) && !defined(TOLVANE_DARWIN)
  constexpr bool LISTS_LOCKS = true;
#else
  constexpr bool LISTS_LOCKS = false;
#endif
  const std::string name = user_name(geteuid()), uid = "uid " + std::to_string(geteuid());
  const std::string me = name == uid ? uid : name + ", " + uid;
  const std::string HELD_HERE = ": held by PID " + std::to_string(getpid()) + " (user " + me + ")";
  const std::string HELD_ON_A_MAC =
      ": held by another process; macOS does not say which (lsof " + path + " lists those that have it open)";
  using std::chrono::milliseconds;
  Lock first;
  std::string err;
  ASSERT_TRUE(lock_file(path, milliseconds(50), &first, &err)) << err;
  ASSERT_GE(first.fd, 0);
  EXPECT_EQ(first.held, "");
  EXPECT_EQ(fcntl(first.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // never inherited by a server

  Lock second;
  EXPECT_FALSE(lock_file(path, milliseconds(50), &second, &err));
  EXPECT_EQ(second.fd, -1);
  // The holder named, as /proc/locks lists it: this very process.
  EXPECT_EQ(err, path + ": " + std::strerror(EWOULDBLOCK) + (LISTS_LOCKS ? HELD_HERE : HELD_ON_A_MAC));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));

  unlock_file(first);
  EXPECT_TRUE(lock_file(path, milliseconds(50), &second, &err));
  EXPECT_GE(second.fd, 0);
  unlock_file(second);
  EXPECT_TRUE(fs::exists(path));  // kept, empty, for the next run
  EXPECT_EQ(fs::file_size(path), 0u);

  const std::string missing = (tree.here / "missing" / ".tolvane.lock").string();
  Lock none;
  EXPECT_FALSE(lock_file(missing, milliseconds(50), &none, &err));
  EXPECT_EQ(err, missing + ": " + std::strerror(ENOENT));
  EXPECT_EQ(none.fd, -1);
  fs::remove_all(tree.root);
}

}  // namespace
}  // namespace tolvane
