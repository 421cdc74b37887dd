#include "server/trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;

// Catches: a walk from / that follows a link without judging where it leads
// (a relative one through "..", a chain, a loop), takes a file for a folder
// on the way, lets a folder others may write pass on the way unless it is
// sticky, or lets the judged path itself off for a sticky bit.
TEST(ForeignHand, JudgesEveryFolderFromTheRootAndEveryLinkOnTheWay) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root, to give folders a group that is no one's private group";
  constexpr gid_t NO_ONES = 65533;
  Tree tree = make_tree();
  const fs::path r = tree.root;
  auto folder = [&](const fs::path& p, fs::perms mode) {
    fs::create_directories(p);
    ASSERT_EQ(chown(p.c_str(), 0, NO_ONES), 0);
    fs::permissions(p, mode);
  };
  folder(r / "ok", fs::perms(0755));
  write_file(r / "ok" / "file", "");
  folder(r / "open", fs::perms(0777));
  write_file(r / "open" / "file", "");
  folder(r / "sticky", fs::perms(01777));
  write_file(r / "sticky" / "file", "");
  fs::create_symlink("../ok/file", r / "sticky" / "up");
  fs::create_symlink(r / "open" / "file", r / "ok" / "to-open");
  fs::create_symlink("loop-b", r / "ok" / "loop-a");
  fs::create_symlink("loop-a", r / "ok" / "loop-b");
  fs::create_symlink("to-open", r / "ok" / "chain");
  const std::string s = r.string();
  const struct {
    fs::path path;
    std::string why;
  } CASES[] = {
      {r / "ok" / "file", ""},
      {r / "sticky" / "file", ""},
      {r / "sticky" / "up", ""},
      {r / "sticky" / "." / ".." / "ok" / "file", ""},
      {r / "open" / "file", s + "/open is writable by its group and others (chmod go-w " + s + "/open)"},
      {r / "sticky", s + "/sticky is a sticky folder writable by its group and others (chmod go-w " + s + "/sticky)"},
      {r / "ok" / "chain", s + "/open is writable by its group and others (chmod go-w " + s + "/open)"},
      {r / "ok" / "loop-a", s + "/ok/loop-a: Too many levels of symbolic links"},
      {r / "ok" / "file" / "x", s + "/ok/file: Not a directory"},
      {r / "ok" / "gone", s + "/ok/gone: No such file or directory"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(foreign_hand(c.path.string()), c.why);
  }
  // A folder judged on the way is not let off as the path itself.
  Judged judged;
  EXPECT_EQ(foreign_hand((r / "sticky" / "file").string(), judged), "");
  EXPECT_NE(foreign_hand((r / "sticky").string(), judged), "");
  fs::remove_all(tree.root);
}

}  // namespace
}  // namespace tolvane
