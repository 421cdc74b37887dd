// tolvane-nm as people and scripts run it: its documented exit statuses and
// its default bound on a host that never ends.
#include <chrono>

#include <gtest/gtest.h>

#include "base/version.h"
#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;

// Runs tolvane-nm with `args`.
Ran run_nm(const std::vector<std::string>& args) {
  std::vector<std::string> words = {nm_binary()};
  words.insert(words.end(), args.begin(), args.end());
  return run_program(words);
}

// Catches: an exit status other than the documented one for each end, or a
// usage error that does not say what was wrong.
TEST(TolvaneNm, ExitsAsDocumented) {
  Tree tree = make_tree();
  auto host = [&](const char* name, const char* script) {
    const fs::path path = tree.here / name;
    write_file(path, std::string("#!/bin/sh\n") + script + "\n", fs::perms(0755));
    return path.string();
  };
  const std::string replies = host("replies", "head -c 6 >/dev/null; printf '\\002\\000\\000\\000{}'");
  const std::string short_frame = host("short", "printf 'ab'");
  const std::string silent = host("silent", "exit 0");
  const std::string endless = host("endless", "exec sleep 60");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } CASES[] = {
      {{replies, "{}"}, 0, "reply: {}"},
      {{short_frame, "{}"}, 1, "malformed reply"},
      {{}, 2, "usage"},
      {{"--timeout", "0", silent, "{}"}, 2, "--timeout needs"},
      {{"--timeout", "5x", silent, "{}"}, 2, "--timeout needs"},
      {{"--bogus", silent, "{}"}, 2, "unknown option '--bogus'"},
      {{silent, "{}"}, 3, "no reply"},
      {{"--timeout", "0.3", endless, "{}"}, 4, "did not end within 0.3 s"},
      {{(tree.here / "none").string(), "{}"}, 5, "cannot run"},
      {{"--version"}, 0, "tolvane-nm " + std::string(version()) + "\n"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran said = run_nm(c.args);
    EXPECT_EQ(said.status, c.status) << said.out;
    EXPECT_NE(said.out.find(c.says), std::string::npos) << said.out;
  }
  fs::remove_all(tree.root);
}

// Catches: a default bound far beyond the documented 10 s (a day, say): a
// script that tries a hung host would hang with it.
TEST(TolvaneNm, KillsAHungHostAfterItsDefaultBound) {
  Tree tree = make_tree();
  const fs::path endless = tree.here / "endless";
  write_file(endless, "#!/bin/sh\nexec sleep 60\n", fs::perms(0755));
  const auto begun = std::chrono::steady_clock::now();
  Ran said = run_nm({endless.string(), "{}"});
  EXPECT_EQ(said.status, 4) << said.out;
  EXPECT_NE(said.out.find("did not end within 10 s"), std::string::npos) << said.out;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  fs::remove_all(tree.root);
}

}  // namespace
}  // namespace tolvane
