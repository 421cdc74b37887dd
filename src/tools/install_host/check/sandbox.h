#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/install_host/findings.h"
#include "tools/install_host/sandboxes.h"

namespace tolvane::install_host {

/// The D-Bus name of xdg-native-messaging-proxy, and the pref by which
/// Firefox asks it for hosts (0 never, 1 always, 2 where sandboxed).
constexpr std::string_view PROXY_NAME = "org.freedesktop.NativeMessagingProxy";
constexpr std::string_view PROXY_PREF = "widget.use-xdg-desktop-portal.native-messaging-proxy";
/// The first Firefox with a client of the proxy.
constexpr int PROXY_FIREFOX = 157;

/// The value of `key` in section `section` of an ini or key file's `text`
/// (the last, where it repeats); absent where it is not there.
std::optional<std::string> ini_value(std::string_view text, std::string_view section, std::string_view key);

/// The major version of a Firefox version string ("157.0.1", a
/// compatibility.ini's "157.0_20260929/20260929"); absent for one that does not
/// begin with a number.
std::optional<int> major_version(std::string_view version);

/// The integer that the last user_pref("NAME", N) or pref("NAME", N) of a
/// prefs.js or user.js `text` gives pref `name`; absent where none does, or
/// the last gives it a value that is no integer, which an integer pref ignores.
std::optional<long> int_pref(std::string_view text, std::string_view name);

/// The profile folders that a profiles.ini `text` names, under `root` where
/// they are relative, in its order.
std::vector<std::string> profile_folders(std::string_view text, const std::string& root);

/// Whether a Flatpak permission key file `text` (metadata, an override, or
/// flatpak info --show-permissions) lets the app talk to `name` on the session
/// bus: true for talk or own, false for none or see, absent where it does not say.
std::optional<bool> talks_to(std::string_view text, std::string_view name);

/// Whether `name` appears in the first column of busctl list's `output`.
bool busctl_lists(std::string_view output, std::string_view name);

/// Whether `name` appears as a string of dbus-send --print-reply's `output`.
bool dbus_send_lists(std::string_view output, std::string_view name);

/// What the session bus says of xdg-native-messaging-proxy.
struct ProxyOnBus {
  enum class Answer { yes, no, cannot_tell } answer = Answer::cannot_tell;
  std::string how;  // the command that told, or why none could
};

/// Whether PROXY_NAME is activatable or owned on this user's session bus,
/// asked with busctl --user list, or dbus-send where busctl is not there;
/// cannot_tell where no session bus is reachable or neither command answers.
ProxyOnBus proxy_on_bus();

/// The proxy path of the sandboxed build `found` of target `f.t`'s browser,
/// each piece reported to `f` as found: the build's version, the pref in each
/// of its profiles, the proxy on the session bus, a Flatpak's permission to
/// talk to it; each piece missing a FAULT with its fix and what the extension
/// then gets. With none missing, the prediction is `plain`'s: the proxy reads
/// the manifest that `plain` checked, and runs the launcher as Firefox does.
void check_sandbox(Findings& f, const FoundSandbox& found, const Findings& plain);

}  // namespace tolvane::install_host
