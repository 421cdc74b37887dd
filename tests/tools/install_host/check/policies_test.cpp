// The Chromium family's native messaging policies, read and decided as the
// browser reads and decides them.
#include "tools/install_host/check/policies.h"

#include <gtest/gtest.h>

#include "support/harness.h"

namespace tolvane::install_host {
namespace {

using namespace tolvane::testing;

constexpr std::string_view HOST = "com.tolvane.launcher";

// One managed file's text, as a source.
std::vector<PolicySource> one(std::string text) { return {PolicySource{"/p/managed/a.json", std::move(text), {}}}; }

// Catches: a decision that differs from IsNativeMessagingHostAllowed's: the
// wildcard taken in the allowlist, an allowlist that lets through without a
// blocklist's need of it, the user-level rule lost behind an allowlist entry,
// a name matched without regard to case.
TEST(Policies, DecideAsChromiumDoes) {
  const struct {
    const char* text;
    HostPolicy want;
  } CASES[] = {
      {"{}", HostPolicy::allow_all},
      {R"({"NativeMessagingBlocklist": ["*"]})", HostPolicy::disallow},
      {R"({"NativeMessagingBlocklist": ["com.tolvane.launcher"]})", HostPolicy::disallow},
      {R"({"NativeMessagingBlocklist": ["com.other.host"]})", HostPolicy::allow_all},
      {R"({"NativeMessagingBlocklist": []})", HostPolicy::allow_all},
      {R"({"NativeMessagingBlocklist": ["*"], "NativeMessagingAllowlist": ["com.tolvane.launcher"]})",
       HostPolicy::allow_all},
      // The allowlist takes no wildcard: its handler drops "*".
      {R"({"NativeMessagingBlocklist": ["*"], "NativeMessagingAllowlist": ["*"]})", HostPolicy::disallow},
      // Nor a name in capitals, which is no valid host name.
      {R"({"NativeMessagingBlocklist": ["*"], "NativeMessagingAllowlist": ["COM.TOLVANE.LAUNCHER"]})",
       HostPolicy::disallow},
      // A name in capitals in the blocklist is dropped too, so it blocks nothing.
      {R"({"NativeMessagingBlocklist": ["COM.TOLVANE.LAUNCHER"]})", HostPolicy::allow_all},
      {R"({"NativeMessagingBlocklist": ["com.tolvane.launcher"], "NativeMessagingAllowlist": ["com.tolvane.launcher"]})",
       HostPolicy::allow_all},
      {R"({"NativeMessagingAllowlist": ["com.other.host"]})", HostPolicy::allow_all},
      {R"({"NativeMessagingUserLevelHosts": false})", HostPolicy::system_only},
      {R"({"NativeMessagingUserLevelHosts": true})", HostPolicy::allow_all},
      // A text is not a boolean: the policy is refused, so per-user hosts stay.
      {R"({"NativeMessagingUserLevelHosts": "false"})", HostPolicy::allow_all},
      {R"({"NativeMessagingUserLevelHosts": 0})", HostPolicy::allow_all},
      {R"({"NativeMessagingUserLevelHosts": false, "NativeMessagingBlocklist": ["*"],
          "NativeMessagingAllowlist": ["com.tolvane.launcher"]})",
       HostPolicy::system_only},
      // A blocklist that is no list is refused whole; a non-text entry is dropped alone.
      {R"({"NativeMessagingBlocklist": "*"})", HostPolicy::allow_all},
      {R"({"NativeMessagingBlocklist": [1, "*"]})", HostPolicy::disallow},
      // The file as Chromium's reader takes it: comments and a trailing comma.
      {"// managed\n{\"NativeMessagingBlocklist\": [\"*\",], /* all */}", HostPolicy::disallow},
      // Not JSON to it: the file is passed over, and nothing is set.
      {R"({"NativeMessagingBlocklist": ["*"],,})", HostPolicy::allow_all},
      {R"(["NativeMessagingBlocklist"])", HostPolicy::allow_all},
  };
  for (const auto& c : CASES)
    EXPECT_EQ(host_policy(native_policies(one(c.text)), HOST), c.want) << c.text;
}

// Catches: sources merged entry by entry, or the first file taken for the
// last: a later file's policy replaces an earlier one's whole, and a file
// that cannot be read or parsed leaves the others in force.
TEST(Policies, TheLastSourceThatSetsAPolicyDecidesIt) {
  std::vector<PolicySource> sources = {
      {"/p/managed/10.json", R"({"NativeMessagingBlocklist": ["*"], "NativeMessagingUserLevelHosts": false})", {}},
      {"/p/managed/20.json", R"({"NativeMessagingBlocklist": ["com.other.host"]})", {}},
      {"/p/managed/30.json", "not json", {}},
      {"/p/managed/40.json", {}, "open: Permission denied"},
  };
  NativePolicies p = native_policies(sources);
  ASSERT_TRUE(p.blocklist);
  EXPECT_EQ(p.blocklist->entries, std::vector<std::string>{"com.other.host"});
  EXPECT_EQ(p.blocklist->from, "/p/managed/20.json");
  EXPECT_EQ(p.user_level_hosts, false);
  EXPECT_EQ(p.user_level_hosts_from, "/p/managed/10.json");
  EXPECT_EQ(host_policy(p, HOST), HostPolicy::system_only);
  ASSERT_EQ(p.passed_over.size(), 2u);
  EXPECT_NE(p.passed_over[0].find("/p/managed/30.json is not JSON"), std::string::npos) << p.passed_over[0];
  EXPECT_NE(p.passed_over[1].find("/p/managed/40.json cannot be read (open: Permission denied)"), std::string::npos)
      << p.passed_over[1];
  // A later file whose value has the wrong type unsets the policy: the earlier value does not come back.
  sources.push_back({"/p/managed/50.json", R"({"NativeMessagingBlocklist": {"0": "*"}})", {}});
  p = native_policies(sources);
  EXPECT_FALSE(p.blocklist);
  EXPECT_EQ(host_policy(p, HOST), HostPolicy::system_only);
}

// Catches: a comma taken away where Chromium's JSON_ALLOW_TRAILING_COMMAS
// would not take it (after '[', twice, inside a text or a comment), which
// would make a broken file look good.
TEST(Policies, OnlyATrailingCommaAfterAValueGoes) {
  const struct {
    const char* text;
    const char* want;
  } CASES[] = {
      {"[1,]", "[1 ]"},
      {"{\"a\": 1 , }", "{\"a\": 1   }"},
      {"[1, /* c, */ ]", "[1  /* c, */ ]"},
      {"[1, // c,\n]", "[1  // c,\n]"},
      {"[\"x,]\",]", "[\"x,]\" ]"},
      {"[\"a\\\",\",]", "[\"a\\\",\" ]"},
      {"[,]", "[,]"},
      {"[1,,]", "[1,,]"},
      {"{\"a\":,}", "{\"a\":,}"},
      {"[1,2]", "[1,2]"},
  };
  for (const auto& c : CASES)
    EXPECT_EQ(without_trailing_commas(c.text), c.want) << c.text;
}

// Catches: only *.json read, a folder or a dotfile mishandled, the order not
// byte order (so that "B" sorts before "a"), or a missing folder taken for a
// failure.
TEST(Policies, AFolderIsReadAsTheConfigDirLoaderReadsIt) {
  Tree tree = make_tree();
  const fs::path managed = tree.root / "policies/managed";
  EXPECT_TRUE(folder_sources(managed.string()).empty());
  fs::create_directories(managed / "sub.json");
  write_file(managed / "a.json", R"({"NativeMessagingBlocklist": ["*"]})");
  write_file(managed / "B.txt", R"({"NativeMessagingBlocklist": []})");
  write_file(managed / ".hidden", "{}");
  const std::vector<PolicySource> sources = folder_sources(managed.string());
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].name, (managed / ".hidden").string());
  EXPECT_EQ(sources[1].name, (managed / "B.txt").string());
  EXPECT_EQ(sources[2].name, (managed / "a.json").string());
  EXPECT_EQ(sources[2].text, R"({"NativeMessagingBlocklist": ["*"]})");
  // a.json sorts last, so its blocklist is the one in force.
  EXPECT_EQ(host_policy(native_policies(sources), HOST), HostPolicy::disallow);
}

// Catches: a browser given another's policy folder, or one whose folder is
// not known given a guess.
TEST(Policies, EachBrowserReadsItsOwnFolder) {
  const struct {
    const char* browser;
    const char* folder;
  } CASES[] = {
      {"chrome", "/etc/opt/chrome/policies"},
      {"chrome-beta", "/etc/opt/chrome/policies"},
      {"chrome-for-testing", "/etc/opt/chrome_for_testing/policies"},
      {"chromium", "/etc/chromium/policies"},
      {"edge", "/etc/opt/edge/policies"},
      {"brave", "/etc/brave/policies"},
  };
  for (const auto& c : CASES) {
    const PolicyPlace* p = policy_place(c.browser);
    ASSERT_NE(p, nullptr) << c.browser;
    EXPECT_EQ(p->linux_folder, c.folder) << c.browser;
  }
  EXPECT_EQ(policy_place("opera"), nullptr);
  EXPECT_EQ(policy_place("firefox"), nullptr);
  EXPECT_EQ(policy_place("chromium")->mac_domain, "org.chromium.Chromium");
  EXPECT_EQ(policy_place("chrome-dev")->mac_domain, "com.google.Chrome");
}

}  // namespace
}  // namespace tolvane::install_host
