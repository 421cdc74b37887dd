// The browser table's rows and the folder rules of the kinds they point at.
#include "tools/install_host/browsers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/harness.h"

namespace tolvane::install_host {
namespace {

using namespace tolvane::testing;

// A Chromium-family browser that the table lacks: this row is all it takes.
const Browser THORIUM = {
    .name = "thorium", .kind = &CHROMIUM, .mac = {.user = "Thorium", .profile = "Thorium"},
    .linux_ = {.user = "thorium", .system = "/etc/thorium/native-messaging-hosts", .profile = "thorium"},
    .chrome_config_home = true, .profile_folder = true, .processes = {"thorium"}};

// Catches: a rule that reads a name, a bool or a folder from outside the row
// and its kind, so that a new row gets some other browser's folders.
TEST(Browsers, ARowAndItsKindAreAllABrowserNeeds) {
  Tree tree = make_tree();
  Env env{.mac = false, .home = tree.root.string(), .xdg_config_home = {}, .chrome_config_home = "/cch"};
  Target t = target_for(env, THORIUM);
  EXPECT_EQ(t.user_folder, "/cch/thorium/NativeMessagingHosts");
  EXPECT_EQ(t.system_folder, "/etc/thorium/native-messaging-hosts");
  env.chrome_config_home.clear();
  EXPECT_EQ(target_for(env, THORIUM).user_folder, (tree.root / ".config/thorium/NativeMessagingHosts").string());
  EXPECT_FALSE(profile_used(env, THORIUM));
  fs::create_directories(tree.root / ".config/thorium");
  write_file(tree.root / ".config/thorium/Local State", "{}");
  EXPECT_TRUE(profile_used(env, THORIUM));
  const nlohmann::json m =
      nlohmann::json::parse(THORIUM.kind->manifest_text("/x/l", {"klpmhmgilfkbahnckmacclnnkaafkhgi"}));
  EXPECT_EQ(m["allowed_origins"], (nlohmann::json{"chrome-extension://klpmhmgilfkbahnckmacclnnkaafkhgi/"}));
  env.mac = true;
  t = target_for(env, THORIUM);
  EXPECT_EQ(t.user_folder, (tree.root / "Library/Application Support/Thorium/NativeMessagingHosts").string());
  EXPECT_EQ(t.system_folder, "");
  fs::remove_all(tree.root);
}

// Catches: Firefox's profiles looked for in one of its two places only, or
// its manifests put where its profiles are rather than in ~/.mozilla.
TEST(Browsers, FirefoxsProfilesLieInEitherOfTwoPlaces) {
  Tree tree = make_tree();
  const Browser& firefox = *find_browser("firefox");
  const Env env{.mac = false, .home = tree.root.string(), .xdg_config_home = {}, .chrome_config_home = {}};
  EXPECT_EQ(target_for(env, firefox).user_folder, (tree.root / ".mozilla/native-messaging-hosts").string());
  EXPECT_FALSE(profile_used(env, firefox));
  fs::create_directories(tree.root / ".config/mozilla/firefox");
  write_file(tree.root / ".config/mozilla/firefox/profiles.ini", "");
  EXPECT_TRUE(profile_used(env, firefox));
  EXPECT_EQ(profile_root(env, firefox), (tree.root / ".config/mozilla/firefox").string());
  fs::create_directories(tree.root / ".mozilla/firefox");
  write_file(tree.root / ".mozilla/firefox/profiles.ini", "");
  EXPECT_EQ(profile_root(env, firefox), (tree.root / ".mozilla/firefox").string());
  EXPECT_EQ(target_for(env, firefox).user_folder, (tree.root / ".mozilla/native-messaging-hosts").string());
  fs::remove_all(tree.root);
}

// Catches: a browser listed among those that read its own manifest too (the
// install then says "chrome and opera read this file too" of chrome's), or a
// browser that does read it left out.
TEST(Browsers, TheOthersThatShareAManifestNeverIncludeItsOwnBrowser) {
  Tree tree = make_tree();
  for (const bool mac : {false, true}) {
    const Env env{.mac = mac, .home = tree.root.string(), .xdg_config_home = {}, .chrome_config_home = {}};
    for (const Browser& b : BROWSERS)
      for (const bool system : {false, true}) {
        SCOPED_TRACE(std::string(b.name) + (mac ? " on macOS" : " on Linux") + (system ? ", system" : ", per user"));
        for (const Browser* other : sharing(env, b, system))
          EXPECT_NE(other, &b);
      }
    auto names = [&](std::string_view browser, bool system) {
      std::vector<std::string_view> out;
      for (const Browser* other : sharing(env, *find_browser(browser), system))
        out.push_back(other->name);
      return out;
    };
    SCOPED_TRACE(mac ? "macOS" : "Linux");
    // Brave and Opera read Chrome's folders; Brave its own per user on Linux.
    EXPECT_EQ(names("chrome", false), mac ? (std::vector<std::string_view>{"brave", "opera"})
                                          : (std::vector<std::string_view>{"opera"}));
    EXPECT_EQ(names("opera", false), mac ? (std::vector<std::string_view>{"chrome", "brave"})
                                         : (std::vector<std::string_view>{"chrome"}));
    EXPECT_EQ(names("chromium", false), (std::vector<std::string_view>{}));
  }
  fs::remove_all(tree.root);
}

}  // namespace
}  // namespace tolvane::install_host
