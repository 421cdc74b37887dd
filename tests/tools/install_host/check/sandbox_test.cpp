#include "tools/install_host/check/sandbox.h"

#include <gtest/gtest.h>

namespace tolvane::install_host {
namespace {

// Catches: a version taken from the wrong part of the string, or a date or a
// build ID taken for it.
TEST(MajorVersion, ReadsTheLeadingNumberOnly) {
  const struct { const char* text; std::optional<int> want; } CASES[] = {
      {"157.0.1", 157}, {"156.0", 156}, {"157.0_20260929094500/20260929094500", 157}, {"158", 158},
      {"99.0b3", 99}, {"", {}}, {"v157.0", {}}, {".157", {}}, {"1234567.0", {}},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(major_version(c.text), c.want);
  }
}

// Catches: the first setting taken where Firefox takes the last; another
// pref whose name begins the same taken for it; a string value taken for an
// integer, which an integer pref ignores.
TEST(IntPref, TakesTheLastIntegerSettingOfThatName) {
  const std::string P(PROXY_PREF);
  const struct { std::string text; std::optional<long> want; } CASES[] = {
      {"user_pref(\"" + P + "\", 2);\n", 2},
      {"user_pref(\"" + P + "\", 1);\nuser_pref(\"" + P + "\", 0);\n", 0},
      {"  user_pref( \"" + P + "\" ,  1 ) ;\r\n", 1},
      {"pref(\"" + P + "\", 2);\n", 2},
      {"user_pref(\"" + P + "\", -1);\n", -1},
      {"user_pref(\"" + P + "-other\", 1);\n", {}},
      {"user_pref(\"widget.use-xdg-desktop-portal.native-messaging\", 1);\n", {}},
      {"user_pref(\"" + P + "\", \"2\");\n", {}},
      {"user_pref(\"" + P + "\", 2);\nuser_pref(\"" + P + "\", true);\n", 2},
      {"// user_pref(\"" + P + "\", 2);\n", {}},
      {"", {}},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(int_pref(c.text, PROXY_PREF), c.want);
  }
}

// Catches: a key read from another section, or the first of a repeated key.
TEST(IniValue, ReadsTheKeyOfItsSectionOnly) {
  const std::string text = "[Compatibility]\nLastVersion=156.0_1/1\n[App]\nVersion = 157.0.1\r\n"
                           "[Other]\nVersion=1\n[App]\nVersion=158.0\n";
  EXPECT_EQ(ini_value(text, "App", "Version"), "158.0");
  EXPECT_EQ(ini_value(text, "Compatibility", "LastVersion"), "156.0_1/1");
  EXPECT_EQ(ini_value(text, "Compatibility", "Version"), std::nullopt);
  EXPECT_EQ(ini_value("Version=1\n", "App", "Version"), std::nullopt);
}

// Catches: an absolute Path joined to the root, an [Install] section taken for
// a profile, the last profile lost at the end of the file.
TEST(ProfileFolders, NamesEachProfileInOrder) {
  const std::string text =
      "[Install4F96D1932A9F858E]\nDefault=abc.default-release\n"
      "[Profile1]\nName=default\nIsRelative=1\nPath=abc.default-release\n"
      "[Profile0]\nName=elsewhere\nIsRelative=0\nPath=/data/ff\n[General]\nVersion=2\n"
      "[Profile2]\nPath=last.profile\n";
  const std::vector<std::string> want = {"/r/abc.default-release", "/data/ff", "/r/last.profile"};
  EXPECT_EQ(profile_folders(text, "/r"), want);
  EXPECT_TRUE(profile_folders("", "/r").empty());
}

// Catches: a name that is seen but not talked to taken for a grant; a policy
// read from another section.
TEST(TalksTo, TakesTalkAndOwnOnly) {
  const std::string N(PROXY_NAME);
  const struct { std::string text; std::optional<bool> want; } CASES[] = {
      {"[Session Bus Policy]\n" + N + "=talk\n", true},
      {"[Session Bus Policy]\n" + N + "=own\n", true},
      {"[Session Bus Policy]\n" + N + "=none\n", false},
      {"[Session Bus Policy]\n" + N + "=see\n", false},
      {"[System Bus Policy]\n" + N + "=talk\n", {}},
      {"[Context]\nshared=network;\n[Session Bus Policy]\norg.freedesktop.Notifications=talk\n", {}},
      {"", {}},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(talks_to(c.text, PROXY_NAME), c.want);
  }
}

// Catches: a name found inside another (a longer name, a PID column), or a
// line's tail taken for its name.
TEST(BusListings, FindTheNameAsAWholeOnly) {
  const std::string N(PROXY_NAME);
  EXPECT_TRUE(busctl_lists(":1.4 812 firefox me :1.4 user@1000.service - -\n" + N +
                               "     - - - (activatable) - -\n", PROXY_NAME));
  EXPECT_TRUE(busctl_lists(N + " 900 xdg-native-mes me :1.9 xdg-native-messaging-proxy.service - -", PROXY_NAME));
  EXPECT_FALSE(busctl_lists(N + "2 - - - (activatable) - -\n", PROXY_NAME));
  EXPECT_FALSE(busctl_lists("org.example.X - - - (activatable) " + N + "\n", PROXY_NAME));
  EXPECT_TRUE(dbus_send_lists("method return time=1 sender=org.freedesktop.DBus\n   array [\n      string \"" + N +
                                  "\"\n   ]\n", PROXY_NAME));
  EXPECT_FALSE(dbus_send_lists("   array [\n      string \"" + N + ".Other\"\n   ]\n", PROXY_NAME));
}

}  // namespace
}  // namespace tolvane::install_host
