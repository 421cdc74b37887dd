#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/install_host/browser.h"

namespace tolvane::install_host {

/// A build of a browser packaged in a sandbox on Linux, a snap or a Flatpak,
/// that reaches hosts outside it only through xdg-native-messaging-proxy,
/// which reads the host folders of the row it belongs to.
struct Sandbox {
  std::string_view name = {};         // "snap", "Flatpak"
  std::string_view label = {};        // what --check's lines for it begin with
  std::string_view browser = {};      // the row whose folders the proxy reads for it
  std::string_view profiles[2] = {};  // its profile roots, under HOME
  std::string_view flatpak = {};      // its Flatpak app ID; "" for a snap
  std::string_view builds[2] = {};    // the installed build's application.ini ("~/" for under HOME)
  std::string_view update = {};       // the command that brings it up to date
  bool pref_on_by_default = false;    // its build turns the proxy's pref on where a profile leaves it unset
  std::string_view pref_source = {};  // where that default is set, for a message
};

/// Every sandboxed build known.
extern const std::span<const Sandbox> SANDBOXES;

/// A sandboxed build that has run here as this user.
struct FoundSandbox {
  const Sandbox* sandbox = nullptr;
  std::string profile_root;  // its profile root that holds profiles.ini
};

/// The sandboxed builds of browser `b` that have run here as this user (a
/// profiles.ini in one of their profile roots), in SANDBOXES' order; none on a Mac.
std::vector<FoundSandbox> sandboxes_found(const Env& env, const Browser& b);

}  // namespace tolvane::install_host
