// Which of its two manifests Firefox takes, and what --check says when it
// takes neither.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <string>

#include "support/harness.h"
#include "tools/install_host/browser.h"
#include "tools/install_host/findings.h"
#include "tools/install_host/options.h"

namespace tolvane::install_host {
namespace {

using namespace tolvane::testing;

constexpr const char* ADDON = "a@example.org";

std::string manifest(const std::string& launcher) {
  return R"({"name": "com.tolvane.launcher", "description": "d", "path": ")" + launcher +
         R"(", "type": "stdio", "allowed_extensions": ["a@example.org"]})";
}

const std::string NOT_JSON = R"({"name": )";
// Nested 100,000 levels deep, which JSON.parse reads: refused by Firefox's
// schema all the same (no member may hold a list of lists), so "No such
// native application" is known.
const std::string DEEP = R"({"description": )" + std::string(100000, '[') + std::string(100000, ']') +
                         R"(, "name": "com.tolvane.launcher", "path": "/x/tolvane-launcher", "type": "stdio",
  "allowed_extensions": ["a@example.org"]})";
// Larger than this check reads, good otherwise.
const std::string TOO_LARGE = R"({"description": ")" + std::string(1024 * 1024, 'x') +
                              R"(", "name": "com.tolvane.launcher", "path": "/x/tolvane-launcher", "type": "stdio",
  "allowed_extensions": ["a@example.org"]})";

// Stands for a FIFO in the manifest's place, which no read may wait on.
const std::string FIFO = "(a FIFO)";

struct Checked {
  std::optional<std::vector<std::string>> argv;
  std::string prediction;
  std::string said;
};

// Firefox's check of the manifests `user` and `system` ("" for none) in
// folders of `tree`, for the add-on ADDON.
Checked check(const Tree& tree, const std::string& user, const std::string& system) {
  const fs::path user_folder = tree.root / "user", system_folder = tree.root / "system";
  fs::create_directories(user_folder);
  fs::create_directories(system_folder);
  for (const auto& [folder, text] : {std::pair{user_folder, user}, std::pair{system_folder, system}}) {
    const fs::path file = folder / "com.tolvane.launcher.json";
    if (text == FIFO)
      mkfifo(file.c_str(), 0644);
    else if (!text.empty())
      write_file(file, text);
  }
  Options o;
  o.addon_ids = {ADDON};
  const Env env{.mac = false, .home = tree.root.string(), .xdg_config_home = {}, .chrome_config_home = {}};
  Target t;
  t.kind = &FIREFOX;
  t.user_folder = user_folder.string();
  t.system_folder = system_folder.string();
  Findings f{o, env, t};
  Checked c;
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  c.argv = FIREFOX.check_manifest(f, t);
  std::fflush(stdout);
  c.said = ::testing::internal::GetCapturedStdout();
  c.prediction = f.prediction;
  return c;
}

// Catches: the later of two good manifests taken (Firefox's _tryPaths stops
// at the first it can take), or a good one passed over for a refused one.
TEST(FirefoxKind, TakesTheFirstManifestItCanTake) {
  const struct {
    const char* what;
    bool user, user_good, system_good;
    const char* taken;  // "user", "system"
  } CASES[] = {
      {"both good", true, true, true, "user"},
      {"the per-user one refused", true, false, true, "system"},
      {"no per-user one", false, false, true, "system"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.what);
    Tree tree = make_tree();
    const std::string user = !c.user ? "" : c.user_good ? manifest("/user/tolvane-launcher") : NOT_JSON;
    const Checked r = check(tree, user, c.system_good ? manifest("/system/tolvane-launcher") : NOT_JSON);
    ASSERT_TRUE(r.argv) << r.said;
    const std::string taken = (tree.root / c.taken / "com.tolvane.launcher.json").string();
    EXPECT_EQ((*r.argv)[0], (fs::path("/") / c.taken / "tolvane-launcher").string());
    EXPECT_EQ((*r.argv)[1], taken);
    EXPECT_EQ((*r.argv)[2], ADDON);
    EXPECT_NE(r.said.find("Firefox takes " + taken), std::string::npos) << r.said;
    fs::remove_all(tree.root);
  }
}

// Catches: a manifest this check cannot judge (larger than it reads, or a
// FIFO, whose read would hold the check up)
// counted as one Firefox refuses, so that the extension is said to get "No
// such native application" where Firefox may well take it; and a deep one,
// which JSON.parse reads, taken for one this check cannot judge.
TEST(FirefoxKind, AManifestIsJudgedAtAnyDepthButNotPastTheSizeThisCheckReads) {
  const struct {
    const char* what;
    std::string user, system;
    bool known;  // the extension's answer is known: "No such native application"
  } CASES[] = {
      {"deep per user, no system one", DEEP, "", true},
      {"deep per user, a refused system one", DEEP, NOT_JSON, true},
      {"too large per user, no system one", TOO_LARGE, "", false},
      {"too large per user, a refused system one", TOO_LARGE, NOT_JSON, false},
      {"a refused per-user one, too large system-wide", NOT_JSON, TOO_LARGE, false},
      {"a FIFO per user, a refused system one", FIFO, NOT_JSON, false},
      {"both refused", NOT_JSON, NOT_JSON, true},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.what);
    Tree tree = make_tree();
    const Checked r = check(tree, c.user, c.system);
    EXPECT_FALSE(r.argv) << r.said.substr(0, 2000);
    EXPECT_NE(r.said.find("FAULT: no manifest that Firefox takes"), std::string::npos) << r.said.substr(0, 2000);
    const bool says_no_such = r.said.find("No such native application") != std::string::npos;
    EXPECT_EQ(says_no_such, c.known) << r.said.substr(0, 2000);
    if (c.known)
      EXPECT_EQ(r.prediction, "\"No such native application com.tolvane.launcher\"");
    else
      EXPECT_EQ(r.prediction.rfind("not known", 0), 0u) << r.prediction;
    if (c.user == DEEP) {
      EXPECT_NE(r.said.find("it lacks name, description, path or type as texts"), std::string::npos)
          << r.said.substr(0, 2000);
    }
    fs::remove_all(tree.root);
  }
}

}  // namespace
}  // namespace tolvane::install_host
