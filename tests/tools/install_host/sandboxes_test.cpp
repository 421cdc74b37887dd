// Firefox's snap and Flatpak found as Firefox run here.
#include "tools/install_host/sandboxes.h"

#include <gtest/gtest.h>

#include "support/harness.h"
#include "tools/install_host/browsers.h"

namespace tolvane::install_host {
namespace {

using namespace tolvane::testing;

// Catches: a sandbox's profile root looked for in one of its places only; a
// folder without profiles.ini taken for a run; the sandbox's root taken over
// the plain Firefox's where both have run; the manifest put anywhere but
// ~/.mozilla, where the proxy reads; a sandbox found on a Mac.
TEST(Sandboxes, EachRootWithProfilesIniIsFirefoxRunHere) {
  const struct { const char* root; const char* sandbox; } CASES[] = {
      {"snap/firefox/common/.mozilla/firefox", "snap"},
      {"snap/firefox/common/.config/mozilla/firefox", "snap"},
      {".var/app/org.mozilla.firefox/.mozilla/firefox", "Flatpak"},
      {".var/app/org.mozilla.firefox/config/mozilla/firefox", "Flatpak"},
  };
  const Browser& firefox = *find_browser("firefox");
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.root);
    Tree tree = make_tree();
    Env env{.mac = false, .home = tree.root.string(), .xdg_config_home = {}, .chrome_config_home = {}};
    fs::create_directories(tree.root / c.root);
    EXPECT_TRUE(sandboxes_found(env, firefox).empty()) << "a folder without profiles.ini";
    EXPECT_FALSE(profile_used(env, firefox));
    write_file(tree.root / c.root / "profiles.ini", "[Profile0]\nPath=a.default\n");
    const std::vector<FoundSandbox> found = sandboxes_found(env, firefox);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].sandbox->name, c.sandbox);
    EXPECT_EQ(found[0].profile_root, (tree.root / c.root).string());
    EXPECT_TRUE(profile_used(env, firefox));
    EXPECT_EQ(profile_root(env, firefox), (tree.root / c.root).string());
    EXPECT_EQ(target_for(env, firefox).user_folder, (tree.root / ".mozilla/native-messaging-hosts").string());
    // The plain Firefox's profiles, where it has run too, are the ones named.
    fs::create_directories(tree.root / ".mozilla/firefox");
    write_file(tree.root / ".mozilla/firefox/profiles.ini", "[Profile0]\nPath=b.default\n");
    EXPECT_EQ(profile_root(env, firefox), (tree.root / ".mozilla/firefox").string());
    EXPECT_EQ(sandboxes_found(env, firefox).size(), 1u);
    env.mac = true;
    EXPECT_TRUE(sandboxes_found(env, firefox).empty());
    fs::remove_all(tree.root);
  }
}

// Catches: a sandbox of Firefox's found for another row.
TEST(Sandboxes, BelongToTheirOwnRowOnly) {
  Tree tree = make_tree();
  const Env env{.mac = false, .home = tree.root.string(), .xdg_config_home = {}, .chrome_config_home = {}};
  fs::create_directories(tree.root / "snap/firefox/common/.mozilla/firefox");
  write_file(tree.root / "snap/firefox/common/.mozilla/firefox/profiles.ini", "[Profile0]\nPath=a\n");
  for (const Browser& b : BROWSERS) {
    if (b.name != "firefox") {
      EXPECT_TRUE(sandboxes_found(env, b).empty()) << b.name;
    }
  }
  fs::remove_all(tree.root);
}

}  // namespace
}  // namespace tolvane::install_host
