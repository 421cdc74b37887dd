#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/install_host/browser.h"

namespace tolvane::install_host {

/// Every browser the installer knows, in the order --help lists them.
extern const std::span<const Browser> BROWSERS;

/// The other browsers that read the same manifest file as `b`, per user or `system`.
std::vector<const Browser*> sharing(const Env& env, const Browser& b, bool system);

/// The profile root: the browser's user data folder, by its kind's rule.
std::string profile_root(const Env& env, const Browser& b);

/// Whether browser `b` has run here as this user, by its kind's rule.
bool profile_used(const Env& env, const Browser& b);

/// The per-user and system manifest folders of browser `b`.
Target target_for(const Env& env, const Browser& b);

/// The browser of that name; null for none.
const Browser* find_browser(std::string_view name);

/// The kind that --kind names ("chromium", "firefox"); null for none.
const Kind* find_kind(std::string_view name);

/// Snap and Flatpak browsers that are present, and what they mean, one line each.
std::vector<std::string> sandboxed_browsers(const Env& env);

}  // namespace tolvane::install_host
