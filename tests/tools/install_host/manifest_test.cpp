// The IDs each kind of browser takes, and the manifest's text.
#include "tools/install_host/manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvane::install_host {
namespace {

// Catches: an ID that the browser's schema refuses taken, so the manifest
// written allows what the browser never matches, or one it takes refused.
TEST(Ids, AreTakenAsEachBrowserTakesThem) {
  const struct { const char* text; bool extension; bool addon; } CASES[] = {
      {"klpmhmgilfkbahnckmacclnnkaafkhgi", true, false},
      {"klpmhmgilfkbahnckmacclnnkaafkhg", false, false},   // 31 letters
      {"klpmhmgilfkbahnckmacclnnkaafkhgq", false, false},  // q is past p
      {"KLPMHMGILFKBAHNCKMACCLNNKAAFKHGI", false, false},
      {"a@example.org", false, true},
      {"Tolvane-Firstday@Example.org", false, true},        // any case, as the schema's (?i)
      {"@example.org", false, true},                        // the schema's * before the @
      {"a@", false, false},
      {"a b@example.org", false, false},
      {"{8c0a6cbd-7c9a-4e5c-9a2c-0123456789ab}", false, true},
      {"{8C0A6CBD-7C9A-4E5C-9A2C-0123456789AB}", false, true},
      {"{8c0a6cbd-7c9a-4e5c-9a2c-0123456789a}", false, false},
      {"8c0a6cbd-7c9a-4e5c-9a2c-0123456789ab", false, false},
  };
  for (const auto& c : CASES) {
    EXPECT_EQ(is_extension_id(c.text), c.extension) << c.text;
    EXPECT_EQ(is_addon_id(c.text), c.addon) << c.text;
  }
}

TEST(ManifestText, ListsEachEntryOnceInTheSharedForm) {
  const nlohmann::json m =
      nlohmann::json::parse(manifest_text("/x/\"q\"/tolvane-launcher", "allowed_extensions", {"a@b", "c@d", "a@b"}));
  EXPECT_EQ(m["name"], NAME);
  EXPECT_EQ(m["type"], "stdio");
  EXPECT_EQ(m["path"], "/x/\"q\"/tolvane-launcher");
  EXPECT_EQ(m["allowed_extensions"], (nlohmann::json{"a@b", "c@d"}));
}

}  // namespace
}  // namespace tolvane::install_host
