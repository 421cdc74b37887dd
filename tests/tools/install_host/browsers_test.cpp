// The browser table's rows and the folder rules of the kinds they point at.
#include "tools/install_host/browsers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/harness.h"

namespace tolvane::install_host {
namespace {

using namespace tolvane::testing;

// A Chromium-family browser that the table lacks: this row is all it takes.
const Browser NIMBUS = {
    .name = "nimbus", .kind = &CHROMIUM, .mac = {.user = "Nimbus", .profile = "Nimbus"},
    .linux_ = {.user = "nimbus", .system = "/etc/nimbus/native-messaging-hosts", .profile = "nimbus"},
    .chrome_config_home = true, .profile_folder = true, .processes = {"nimbus"}};

// Catches: a rule that reads a name, a bool or a folder from outside the row
// and its kind, so that a new row gets some other browser's folders.
TEST(Browsers, ARowAndItsKindAreAllABrowserNeeds) {
  Tree tree = make_tree();
  Env env{.mac = false, .home = tree.root.string(), .xdg_config_home = {}, .chrome_config_home = "/cch"};
  Target t = target_for(env, NIMBUS);
  EXPECT_EQ(t.user_folder, "/cch/nimbus/NativeMessagingHosts");
  EXPECT_EQ(t.system_folder, "/etc/nimbus/native-messaging-hosts");
  env.chrome_config_home.clear();
  EXPECT_EQ(target_for(env, NIMBUS).user_folder, (tree.root / ".config/nimbus/NativeMessagingHosts").string());
  EXPECT_FALSE(profile_used(env, NIMBUS));
  fs::create_directories(tree.root / ".config/nimbus");
  write_file(tree.root / ".config/nimbus/Local State", "{}");
  EXPECT_TRUE(profile_used(env, NIMBUS));
  const nlohmann::json m =
      nlohmann::json::parse(NIMBUS.kind->manifest_text("/x/l", {"klpmhmgilfkbahnckmacclnnkaafkhgi"}));
  EXPECT_EQ(m["allowed_origins"], (nlohmann::json{"chrome-extension://klpmhmgilfkbahnckmacclnnkaafkhgi/"}));
  env.mac = true;
  t = target_for(env, NIMBUS);
  EXPECT_EQ(t.user_folder, (tree.root / "Library/Application Support/Nimbus/NativeMessagingHosts").string());
  EXPECT_EQ(t.system_folder, "");
  fs::remove_all(tree.root);
}

// One row of the table on one system, as the browser's docs or source put
// it: paths under the home start with "~/", "" for none; no user folder for a
// browser with no build there.
struct RowCase {
  std::string_view name;
  bool mac;
  std::string_view user;            // the per-user manifest folder
  std::string_view user_under_xdg;  // the same with XDG_CONFIG_HOME=/xdg and CHROME_CONFIG_HOME=/cch
  std::string_view system;          // the system-wide one
  std::string_view profile;         // the profile root
  std::string_view marker;          // what in the profile root says it has run
  std::string_view processes[2];
};

const RowCase ROWS[] = {
    {"thorium", false, "~/.config/thorium/NativeMessagingHosts", "/cch/thorium/NativeMessagingHosts",
     "/etc/chromium/native-messaging-hosts", "~/.config/thorium", "Local State", {"thorium"}},
    {"thorium", true, "~/Library/Application Support/Thorium/NativeMessagingHosts", "",
     "/Library/Application Support/Chromium/NativeMessagingHosts", "~/Library/Application Support/Thorium",
     "Local State", {"thorium"}},
    {"arc", false, "", "", "", "", "", {}},
    {"arc", true, "~/Library/Application Support/Arc/User Data/NativeMessagingHosts", "", "",
     "~/Library/Application Support/Arc/User Data", "Local State", {}},
    {"comet", false, "", "", "", "", "", {}},
    {"comet", true, "~/Library/Application Support/Comet/NativeMessagingHosts", "", "",
     "~/Library/Application Support/Comet", "Local State", {}},
    {"librewolf", false, "~/.librewolf/native-messaging-hosts", "~/.librewolf/native-messaging-hosts",
     "/usr/lib/librewolf/native-messaging-hosts", "~/.librewolf", "profiles.ini", {"librewolf"}},
    {"librewolf", true, "~/Library/Application Support/LibreWolf/NativeMessagingHosts", "", "",
     "~/Library/Application Support/librewolf", "profiles.ini", {"librewolf"}},
    {"waterfox", false, "~/.waterfox/native-messaging-hosts", "~/.waterfox/native-messaging-hosts",
     "/usr/lib/waterfox/native-messaging-hosts", "~/.waterfox", "profiles.ini", {"waterfox"}},
    {"waterfox", true, "~/Library/Application Support/Waterfox/NativeMessagingHosts", "",
     "/Library/Application Support/Waterfox/NativeMessagingHosts", "~/Library/Application Support/Waterfox",
     "profiles.ini", {"waterfox"}},
    {"floorp", false, "~/.floorp/native-messaging-hosts", "~/.floorp/native-messaging-hosts", "", "~/.floorp",
     "profiles.ini", {"floorp"}},
    {"floorp", true, "", "", "", "", "", {"floorp"}},
    // Zen: Firefox's manifest folders, its own profiles.
    {"zen", false, "~/.mozilla/native-messaging-hosts", "~/.mozilla/native-messaging-hosts",
     "/usr/lib/mozilla/native-messaging-hosts", "~/.zen", "profiles.ini", {"zen", "zen-bin"}},
    {"zen", true, "~/Library/Application Support/Mozilla/NativeMessagingHosts", "",
     "/Library/Application Support/Mozilla/NativeMessagingHosts", "~/Library/Application Support/zen",
     "profiles.ini", {"zen", "zen-bin"}},
};

// Catches: a row with another browser's folder (Zen's manifests put in its
// profile root, LibreWolf's under Firefox's), a home-relative browser moved by
// XDG_CONFIG_HOME or one that honours CHROME_CONFIG_HOME left where it was, a
// system folder guessed, a process name wrong (the check then takes another
// browser's PATH), and a "has run" rule met by another browser's profile
// (Zen or Floorp found because Firefox has run) or by a bare folder.
TEST(Browsers, EachRowHasItsOwnFoldersAndItsOwnRunRule) {
  for (const RowCase& c : ROWS) {
    SCOPED_TRACE(std::string(c.name) + (c.mac ? " on macOS" : " on Linux"));
    Tree tree = make_tree();
    const std::string home = tree.root.string();
    auto at = [&](std::string_view path) {
      return path.substr(0, 2) == "~/" ? home + "/" + std::string(path.substr(2)) : std::string(path);
    };
    const Browser* b = find_browser(c.name);
    ASSERT_NE(b, nullptr);
    Env env{.mac = c.mac, .home = home, .xdg_config_home = {}, .chrome_config_home = {}};
    EXPECT_EQ(std::vector<std::string_view>(std::begin(b->processes), std::end(b->processes)),
              std::vector<std::string_view>(std::begin(c.processes), std::end(c.processes)));
    if (c.user.empty()) {
      EXPECT_FALSE(available(env, *b));
      fs::remove_all(tree.root);
      continue;
    }
    ASSERT_TRUE(available(env, *b));
    const Target t = target_for(env, *b);
    EXPECT_EQ(t.user_folder, at(c.user));
    EXPECT_EQ(t.system_folder, at(c.system));
    EXPECT_EQ(profile_root(env, *b), at(c.profile));
    if (!c.mac) {
      Env moved = env;
      moved.xdg_config_home = "/xdg";
      moved.chrome_config_home = "/cch";
      EXPECT_EQ(target_for(moved, *b).user_folder, at(c.user_under_xdg));
    }
    // Every other browser has run here, and this one's profile root exists
    // bare: it has not run.
    fs::create_directories(at(c.profile));
    for (const Browser& other : BROWSERS) {
      if (&other == b || !available(env, other) || profile_root(env, other) == at(c.profile))
        continue;
      const std::string root = profile_root(env, other);
      fs::create_directories(root);
      write_file(fs::path(root) / (other.kind == &FIREFOX ? "profiles.ini" : "Local State"), "{}");
    }
    EXPECT_FALSE(profile_used(env, *b));
    write_file(fs::path(at(c.profile)) / c.marker, "{}");
    EXPECT_TRUE(profile_used(env, *b));
    fs::remove_all(tree.root);
  }
}

// Catches: a Firefox fork's profile looked for in Firefox's config-home place
// (~/.config/<nothing>/profiles.ini) when the row names none there.
TEST(Browsers, AForkWithoutAConfigHomePlaceHasOneProfileRoot) {
  Tree tree = make_tree();
  const Env env{.mac = false, .home = tree.root.string(), .xdg_config_home = {}, .chrome_config_home = {}};
  const Browser& librewolf = *find_browser("librewolf");
  fs::create_directories(tree.root / ".config");
  write_file(tree.root / ".config/profiles.ini", "");
  EXPECT_EQ(profile_root(env, librewolf), (tree.root / ".librewolf").string());
  EXPECT_FALSE(profile_used(env, librewolf));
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
    // Zen reads Firefox's folders, per user and system-wide; Thorium
    // Chromium's system folder, as Chrome for Testing does.
    EXPECT_EQ(names("zen", false), (std::vector<std::string_view>{"firefox"}));
    EXPECT_EQ(names("firefox", false), (std::vector<std::string_view>{"zen"}));
    EXPECT_EQ(names("thorium", true), (std::vector<std::string_view>{"chrome-for-testing", "chromium"}));
    EXPECT_EQ(names("librewolf", false), (std::vector<std::string_view>{}));
  }
  fs::remove_all(tree.root);
}

}  // namespace
}  // namespace tolvane::install_host
