#include "tools/install_host/doctor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/os_error.h"
#include "server/launch_plan.h"
#include "server/layout.h"
#include "server/spawn.h"
#include "server/trust.h"
#include "messaging/utf8.h"
#include "tools/host_exchange.h"
#include "tools/install_host/json_rules.h"
#include "tools/install_host/manifest.h"
#include "tools/install_host/quarantine.h"
#include "tools/install_host/running.h"

namespace tolvane::install_host {

std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+=:,@%", c);
  });
  if (plain)
    return word;
  std::string quoted = "'";
  for (char c : word)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

namespace {

// What the extension reads in chrome.runtime.lastError: Chromium's
// native_message_process_host.cc, and messaging_util.cc for a reply that is
// not JSON.
constexpr const char* NOT_FOUND = "Specified native messaging host not found.";
constexpr const char* FORBIDDEN = "Access to the specified native messaging host is forbidden.";
constexpr const char* FAILED_TO_START = "Failed to start native messaging host.";
constexpr const char* EXITED = "Native host has exited.";
constexpr const char* IO_ERROR = "Error when communicating with the native messaging host.";
constexpr const char* INVALID_JSON = "The sender sent an invalid JSON message; message ignored.";

// What the extension reads in Firefox's runtime.lastError: NativeApp's
// generic error for a host it does not find, may not use or cannot read
// (_throwGenericError in NativeMessaging.sys.mjs), and the text of every
// error that is no ExtensionError (BaseContext.normalizeError in
// ExtensionCommon.sys.mjs): a host that fails to start, ends without a whole
// reply, or replies with what is not JSON.
constexpr const char* NO_SUCH_APPLICATION = "No such native application com.tolvane.launcher";
constexpr const char* UNEXPECTED = "An unexpected error occurred";

// Firefox decodes a manifest and a reply as UTF-8 with TextDecoder, which
// drops a leading byte-order mark (Firefox ESR 153 takes both with one).
std::string without_bom(const std::string& text) {
  return text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text;
}

// A host name as Chromium's NativeMessagingHostManifest::IsValidName takes it:
// a-z, 0-9, '.' and '_', no dot first, last or twice in a row.
bool valid_host_name(std::string_view name) {
  if (name.empty())
    return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_'))
      return false;
    if (c == '.' && (i == 0 || name[i - 1] == '.' || i == name.size() - 1))
      return false;
  }
  return true;
}

// One allowed_origins entry as Chromium's manifest parser takes it
// (NativeMessagingHostManifest::Parse in native_messaging_host_manifest.cc):
// URLPattern(SCHEME_EXTENSION).Parse (extensions/common/url_pattern.cc), a
// failure failing the whole manifest, then refused when it matches all URLs
// or subdomains. What it allows is what URLPattern::MatchesSecurityOrigin
// says of an extension's origin: scheme, host and port; the path plays no part.
struct Origin {
  std::string problem;  // why the manifest fails to parse; "" when it is taken
  std::string id;       // the extension whose origin it matches; "" for none
  std::string no_match; // when taken but matching no extension: why
};

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// One dot-separated part of a host in the form url canon's IPv4 parser reads
// (decimal, 0x hex, 0 octal), or false when it is not a number.
bool ipv4_number(std::string_view part, unsigned long long* value) {
  int base = 10;
  if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() > 1 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  *value = 0;
  for (char c : part) {
    int digit = c >= '0' && c <= '9' ? c - '0' : is_hex(c) ? (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10) : 99;
    if (digit >= base)
      return false;
    *value = *value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (*value > 0xffffffffULL)
      *value = 0x100000000ULL;  // too big for any part; kept from overflowing
  }
  return true;
}

// The host as net::CanonicalizeHost gives it, for the ASCII hosts an
// extension origin can have: %-escapes decoded, letters lower-cased, a host
// whose last part is a number read as IPv4 (url canon's CanonicalizeIPAddress,
// which fails for one out of range). False, with *why, where it fails: a
// character no host may hold, or a number out of range. Non-ASCII hosts go to
// IDNA in Chromium; here they are taken as valid, and match no extension ID.
bool canonical_host(std::string_view raw, std::string* host, std::string* why) {
  host->clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && is_hex(raw[i + 1]) && is_hex(raw[i + 2])) {
      auto digit = [](char d) { return d <= '9' ? d - '0' : std::tolower(static_cast<unsigned char>(d)) - 'a' + 10; };
      c = static_cast<char>(digit(raw[i + 1]) * 16 + digit(raw[i + 2]));
      i += 2;
    }
    if (static_cast<unsigned char>(c) < 0x80 &&
        (static_cast<unsigned char>(c) <= ' ' || std::strchr("#%/:<>?@[\\]^|\x7f", c))) {
      *why = "has a host with a character no host may hold";
      return false;
    }
    *host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // IPv4 when the last part (one trailing dot aside) is a number.
  std::string_view h = *host;
  if (!h.empty() && h.back() == '.')
    h.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t dot = h.find('.', at);
    parts.push_back(h.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos)
      break;
    at = dot + 1;
  }
  unsigned long long last = 0;
  if (parts.empty() || parts.back().empty() || !ipv4_number(parts.back(), &last))
    return true;
  std::vector<unsigned long long> values;
  for (std::string_view part : parts) {
    unsigned long long v = 0;
    if (part.empty() || !ipv4_number(part, &v) || parts.size() > 4) {
      *why = "has a host that reads as an IPv4 address and is not one";
      return false;
    }
    values.push_back(v);
  }
  for (size_t i = 0; i + 1 < values.size(); ++i)
    if (values[i] > 255) {
      *why = "has a host that reads as an IPv4 address and is not one";
      return false;
    }
  if (values.back() >= (1ULL << (8 * (5 - values.size())))) {
    *why = "has a host that reads as an IPv4 address and is not one";
    return false;
  }
  *host = "an IPv4 address";
  return true;
}

Origin parse_origin(std::string_view pattern) {
  Origin o;
  if (pattern == "<all_urls>") {
    o.problem = "is <all_urls>, which allows every extension: Chromium refuses it as too broad";
    return o;
  }
  // URLPattern::Parse: "://" after the scheme, or ':' alone for the schemes
  // that are not standard.
  size_t scheme_end = pattern.find("://");
  const bool standard_separator = scheme_end != std::string_view::npos;
  if (!standard_separator)
    scheme_end = pattern.find(':');
  if (scheme_end == std::string_view::npos) {
    o.problem = "has no scheme separator (it should be chrome-extension://ID/)";
    return o;
  }
  // SetScheme: compared as written, no case folded; "*" stands for http and
  // https alone, which the extension scheme's parser keeps none of.
  const std::string_view scheme = pattern.substr(0, scheme_end);
  const bool any_web_scheme = scheme == "*";
  if (!any_web_scheme && scheme != "chrome-extension") {
    o.problem = "is of the scheme '" + std::string(scheme) + "': only chrome-extension (in small letters) is valid here";
    return o;
  }
  if (!standard_separator) {
    o.problem = "has ':' alone after its scheme, which needs '://'";
    return o;
  }
  const size_t host_start = scheme_end + 3;
  if (host_start >= pattern.size()) {
    o.problem = "has no host, where the extension's ID belongs";
    return o;
  }
  const size_t host_end = pattern.find('/', host_start);
  if (host_end == host_start) {
    o.problem = "has no host, where the extension's ID belongs";
    return o;
  }
  if (host_end == std::string_view::npos) {
    o.problem = "has no path: it lacks the trailing slash of chrome-extension://ID/";
    return o;
  }
  std::string_view host_and_port = pattern.substr(host_start, host_end - host_start);
  size_t port_separator = std::string_view::npos;
  if (host_and_port[0] != '[') {
    port_separator = host_and_port.find(':');
  } else {
    const size_t close = host_and_port.find(']');
    if (close == std::string_view::npos || (close < host_and_port.size() - 1 && host_and_port[close + 1] != ':')) {
      o.problem = "has an invalid host";
      return o;
    }
    if (close == 1) {
      o.problem = "has no host, where the extension's ID belongs";
      return o;
    }
    if (close < host_and_port.size() - 1)
      port_separator = close + 1;
  }
  // IsValidPortForScheme: '*', or a number for a scheme with a default port,
  // which chrome-extension (and '*') has not.
  if (port_separator != std::string_view::npos && host_and_port.substr(port_separator + 1) != "*") {
    o.problem = "has the port '" + std::string(host_and_port.substr(port_separator + 1)) +
                "', which this scheme cannot have: only ':*' or none";
    return o;
  }
  std::string_view host = host_and_port.substr(0, port_separator);
  if (host.empty() || host == "*.") {
    o.problem = "has no host, where the extension's ID belongs";
    return o;
  }
  // '*' or '*.' first match subdomains: parsed, then refused by the manifest's
  // own parser as too broad, as is a '*' anywhere else in the host.
  if (host == "*" || host.substr(0, 2) == "*.") {
    o.problem = "uses a wildcard host, which Chromium refuses as too broad";
    return o;
  }
  if (host.find('*') != std::string_view::npos) {
    o.problem = "has a '*' inside its host, which is no wildcard there";
    return o;
  }
  if (host[0] == '[') {
    o.no_match = "has an IPv6 address for its host, which no extension's origin has";
    return o;
  }
  std::string canonical, why;
  if (!canonical_host(host, &canonical, &why)) {
    o.problem = why;
    return o;
  }
  if (any_web_scheme) {
    o.no_match = "has the scheme '*', which stands for http and https: it matches no extension";
    return o;
  }
  // MatchesHost: both hosts with their trailing dots trimmed
  // (CanonicalizeHostForMatching).
  while (!canonical.empty() && canonical.back() == '.')
    canonical.pop_back();
  if (!is_extension_id(canonical)) {
    o.no_match = "names the host '" + canonical + "', which is no extension ID (32 letters a-p)";
    return o;
  }
  o.id = canonical;
  return o;
}

// The PATH that launchd gives what it starts, a browser opened from the Dock
// or Finder among them: _PATH_STDPATH of macOS's <paths.h>, unless the user
// has changed it with `launchctl config user path`.
constexpr const char* LAUNCHD_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";

// The command name of a browser's processes on Linux (the file name of its
// executable, as its packages install it), by which its PATH is found.
std::string_view process_name(std::string_view browser) {
  if (browser.rfind("chrome", 0) == 0)
    return "chrome";
  if (browser.rfind("edge", 0) == 0)
    return "msedge";
  if (browser == "vivaldi")
    return "vivaldi-bin";
  return browser;  // chromium, brave, opera, firefox
}

// Whether `path` lies in `folder` or is it.
bool within(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// The folders of a Mac whose files macOS's privacy protection (TCC) guards
// from a program that has not been granted them: Desktop, Documents and
// Downloads, iCloud Drive, and every volume but the system's (removable and
// network volumes are mounted under /Volumes; the boot volume's entry there
// is a link to /, which a real path never passes through). Chrome disclaims
// its responsibility for the hosts it starts, so a host answers for itself,
// and its prompt, if any, is seen by nobody. "" when `path` is in none.
std::string guarded_place(const std::string& path, const std::string& home) {
  const struct {
    const char* under_home;
    const char* name;
  } PLACES[] = {{"Desktop", "your Desktop"},
                {"Documents", "your Documents"},
                {"Downloads", "your Downloads"},
                {"Library/Mobile Documents", "iCloud Drive"}};
  for (const auto& place : PLACES)
    if (!home.empty() && within(path, join_path(home, place.under_home)))
      return place.name;
  if (within(path, "/Volumes"))
    return "a removable or network volume";
  return {};
}

// The command that runs this installer, as its script names itself; quoted
// for a command line unless `quoted` is false.
std::string self_command(bool quoted = true) {
  const char* self = std::getenv("INSTALL_HOST_COMMAND");
  const std::string command = self && *self ? self : "scripts/install-host";
  return quoted ? shell_word(command) : command;
}


// Findings for one target, one line each, and what the extension would get.
// How to mend a fault: in words, and the command that does it where every
// value it needs is known.
struct Fix {
  std::string how;
  std::string command;
};

struct Checker {
  const Options& o;
  const Env& env;
  const Target& t;
  std::string label;
  bool wired = true;
  std::string prediction;          // the browser's answer to the extension, once known; " | " between
                                   // answers when it depends on which of two things the browser sees first
  std::vector<std::string> known;  // the IDs a fix can name: --extension-id's, else the manifest's
  std::string launcher_folder;     // the real launcher folder, once known
  std::string fix_folder;          // the folder a fix installs into: the launcher folder, or where
                                   // the manifest's path points, when a server is there
  std::string too_big;             // Firefox's text for a reply over its limit, once known
  bool unknown = false;            // a Firefox manifest passed over that this check could not judge

  void ok(const std::string& what) { std::printf("%s: ok: %s\n", label.c_str(), what.c_str()); }
  void note(const std::string& what) { std::printf("%s: note: %s\n", label.c_str(), what.c_str()); }
  void warn(const std::string& what) { std::printf("%s: warning: %s\n", label.c_str(), what.c_str()); }
  // Another answer the browser may give instead, by the timing of what it sees.
  void or_else(const char* last_error, const std::string& when) {
    if (prediction == std::string("\"") + last_error + "\"")
      return;
    prediction += std::string(" | \"") + last_error + "\"";
    note("the extension may get \"" + std::string(last_error) + "\" instead, " + when);
  }
  // A fault, how to mend it, and what the extension is told. A fix's
  // command, where one is known, follows on a line of its own, to be pasted.
  void fault(const std::string& what, const Fix& fix, const char* last_error) {
    wired = false;
    std::printf("%s: FAULT: %s", label.c_str(), what.c_str());
    if (last_error)
      std::printf(" (the extension gets \"%s\")", last_error);
    std::printf("; %s%s\n", fix.how.c_str(), fix.command.empty() ? "" : ":");
    if (!fix.command.empty())
      std::printf("%s:   run: %s\n", label.c_str(), fix.command.c_str());
    if (last_error && prediction.empty())
      prediction = std::string("\"") + last_error + "\"";
  }

  // The install command that mends the manifest, with every value known;
  // "" while the launcher folder is not.
  std::string install_command() const {
    if (fix_folder.empty())
      return {};
    std::string line = self_command() + " --into " + shell_word(fix_folder);
    if (!o.user_data_dir.empty())
      line += " --browser " + shell_word(o.browser) + " --user-data-dir " + shell_word(o.user_data_dir);
    else
      line += " --browser " + label;
    if (o.system)
      line += " --system";
    for (const std::string& id : known)
      line += " --extension-id " + id;
    return known.empty() ? std::string() : line;
  }
  // `how`, done by the install command, or in words while it lacks a value.
  Fix install_fix(const std::string& how) const {
    const std::string command = install_command();
    if (!command.empty())
      return {how, command};
    return {how + " with " + self_command() + " --into your launcher folder (the one that holds server.py or " +
                "tolvane-server)" + (known.empty() ? " and --extension-id with your extension's ID" : "") +
                ", which this check cannot know",
            {}};
  }
  Fix rewrite() const { return install_fix("rewrite it"); }

  // The launcher folder that the manifest's `path` names, and the folder a
  // fix installs into: that one, or, for a path to nothing, its folder when
  // the server is there.
  void find_launcher_folder(const std::string& path) {
    if (path.empty() || path.front() != '/')
      return;
    if (path_exists(path))
      launcher_folder = parent_folder(real(path));
    fix_folder = launcher_folder;
    if (!fix_folder.empty())
      return;
    const std::string folder = real(parent_folder(path));
    if (!folder.empty() &&
        (path_exists(join_path(folder, "server.py")) || path_exists(join_path(folder, "tolvane-server"))))
      fix_folder = folder;
  }

  // The manifest the browser takes: per user (or the profile's) first, then
  // system-wide; the first that exists wins, broken or not. "" for none.
  std::string find_manifest() {
    const std::string file = std::string(NAME) + ".json";
    for (const auto& [folder, kind] : {std::pair{t.user_folder, "per user"}, std::pair{t.system_folder, "system"}}) {
      if (folder.empty())
        continue;
      const std::string path = join_path(folder, file);
      struct stat st;
      if (stat(path.c_str(), &st) == 0) {
        ok("the browser takes " + path + " (" + kind + ")");
        return path;
      }
      if (errno != ENOENT && errno != ENOTDIR)
        note(os_error(path, errno) + ": it cannot be looked at, so the browser, running as you, does not see it " +
             "and looks on; make its folder readable by you");
    }
    return {};
  }

  // Why Firefox passes over the manifest at `path` for the add-on `id` ("" for
  // any it allows), or "" when it takes it: NativeManifests.sys.mjs,
  // _tryPath (IOUtils.readJSON: UTF-8, then JSON.parse) and parseManifest
  // (the schema manifest.NativeManifest of schemas/native_manifest.json,
  // then type, name, an absolute path and allowed_extensions). *m gets the
  // manifest, once it reads as JSON.
  std::string firefox_refusal(const std::string& path, const std::string& id, nlohmann::json* m) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return os_error(path, errno);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
      text.append(buf, static_cast<size_t>(n));
    const int read_errno = errno;
    close(fd);
    if (n < 0)
      return os_error(path, read_errno);
    if (!valid_utf8(text))
      return "it is not UTF-8, which IOUtils.readJSON refuses";
    text = without_bom(text);
    std::string why;
    if (!parses_as_javascript(text, &why))
      return "it is not JSON to JSON.parse (" + why + ")";
    *m = nlohmann::json::parse(text, nullptr, false);
    if (m->is_discarded()) {
      unknown = true;
      return "this check cannot read it as JSON, though JSON.parse would (a lone surrogate escape or a number "
             "out of range); whether Firefox takes it is not known";
    }
    if (!m->is_object())
      return "it is not a JSON object";
    // The schema: these five members and no other, each of its type.
    for (const auto& [key, value] : m->items())
      if (key != "name" && key != "description" && key != "path" && key != "type" && key != "allowed_extensions")
        return "it has the member \"" + key + "\", which Firefox's schema for a host manifest does not allow";
    auto text_member = [&](const char* key) -> const std::string* {
      return m->contains(key) && (*m)[key].is_string() ? (*m)[key].get_ptr<const std::string*>() : nullptr;
    };
    const std::string* name = text_member("name");
    const std::string* type = text_member("type");
    const std::string* host_path = text_member("path");
    if (!name || !text_member("description") || !host_path || !type)
      return "it lacks name, description, path or type as texts";
    const bool word_dots = !name->empty() && name->front() != '.' && name->back() != '.' &&
                           name->find("..") == std::string::npos &&
                           std::all_of(name->begin(), name->end(), [](char c) {
                             return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
                           });
    if (!word_dots)
      return "its name '" + *name + "' is not words joined by dots";
    if (*type != "stdio" && *type != "pkcs11")
      return "its type '" + *type + "' is neither stdio nor pkcs11";
    if (!m->contains("allowed_extensions") || !(*m)["allowed_extensions"].is_array() ||
        (*m)["allowed_extensions"].empty())
      return "its allowed_extensions is missing, not a list, or empty";
    for (const auto& entry : (*m)["allowed_extensions"])
      if (!entry.is_string() || !is_addon_id(entry.get<std::string>()))
        return "allowed_extensions holds " + entry.dump() + ", which is no add-on ID (name@domain or {uuid})";
    if (*type != "stdio")
      return "its type is '" + *type + "', not \"stdio\"";
    if (*name != NAME)
      return "its name is '" + *name + "', not '" + std::string(NAME) + "'";
    if (host_path->empty() || host_path->front() != '/')
      return "its path '" + *host_path + "' is not absolute";
    if (id.empty())
      return {};
    for (const auto& entry : (*m)["allowed_extensions"])
      if (entry.get<std::string>() == id)
        return {};
    return "it does not allow the add-on " + id;
  }

  // Firefox: the per-user manifest, then the system one; each that it cannot
  // read or take is passed over for the next (_tryPaths), and with none it
  // tells the extension NO_SUCH_APPLICATION. It runs the host with the
  // manifest's path and the add-on's ID for arguments, in the folder of the
  // path as written (NativeApp's constructor in NativeMessaging.sys.mjs).
  void check_firefox() {
    known = o.addon_ids;
    const std::string id = o.addon_ids.empty() ? std::string() : o.addon_ids.front();
    const std::string file = std::string(NAME) + ".json";
    std::string manifest, passed_over;
    nlohmann::json m;
    for (const auto& [folder, kind] : {std::pair{t.user_folder, "per user"}, std::pair{t.system_folder, "system"}}) {
      if (folder.empty())
        continue;
      const std::string path = join_path(folder, file);
      struct stat st;
      if (stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        continue;
      nlohmann::json read;
      const std::string refusal = firefox_refusal(path, id, &read);
      if (refusal.empty()) {
        manifest = path;
        m = std::move(read);
        ok("Firefox takes " + path + " (" + kind + ")");
        break;
      }
      passed_over += (passed_over.empty() ? "" : "; ") + path + ": " + refusal;
      if (known.empty() && read.is_object() && read.contains("allowed_extensions") &&
          read["allowed_extensions"].is_array())
        for (const auto& entry : read["allowed_extensions"])
          if (entry.is_string() && is_addon_id(entry.get<std::string>()))
            known.push_back(entry.get<std::string>());
      if (read.is_object() && read.contains("path") && read["path"].is_string() && fix_folder.empty())
        find_launcher_folder(read["path"].get<std::string>());
    }
    if (manifest.empty()) {
      if (passed_over.empty()) {
        std::string looked = join_path(t.user_folder, file);
        if (!t.system_folder.empty())
          looked += " nor " + join_path(t.system_folder, file);
        return fault("no manifest: neither " + looked + " exists", install_fix("install one"), NO_SUCH_APPLICATION);
      }
      if (unknown)
        prediction = "not known: a manifest this check cannot judge";
      return fault("no manifest that Firefox takes: it passes over " + passed_over, rewrite(),
                   unknown ? nullptr : NO_SUCH_APPLICATION);
    }
    if (!passed_over.empty())
      note("Firefox passes over " + passed_over);
    const std::string path = m["path"].get<std::string>();
    find_launcher_folder(path);
    std::string allowed_list;
    for (const auto& entry : m["allowed_extensions"])
      allowed_list += (allowed_list.empty() ? "" : ", ") + entry.get<std::string>();
    if (id.empty()) {
      warn("it allows " + allowed_list + "; without --extension-id this cannot tell whether your add-on is " +
           "among them (one not allowed gets \"" + NO_SUCH_APPLICATION + "\")");
      wired = false;
    } else {
      ok("it allows " + allowed_list);
    }
    for (const std::string& other : o.addon_ids) {
      const auto& list = m["allowed_extensions"];
      if (std::find(list.begin(), list.end(), other) == list.end())
        return fault("add-on " + other + " is not allowed by " + manifest + ", which allows " + allowed_list,
                     install_fix("allow it"), NO_SUCH_APPLICATION);
    }
    check_launcher({path, manifest, id.empty() ? m["allowed_extensions"][0].get<std::string>() : id}, UNEXPECTED);
  }

  // The launcher at the manifest's path, argv[0], as the browser starts it
  // with `argv`: a path to nothing gets `missing`; then its folder, its
  // server and a status run.
  void check_launcher(const std::vector<std::string>& argv, const char* missing) {
    const std::string& path = argv.front();
    if (!path_exists(path))
      return fault("its path " + path + " does not exist", rewrite(), missing);
    // The browser runs the host in the folder of the path as written; the
    // launcher itself finds its own folder with every link resolved.
    if (launcher_folder != real(parent_folder(path)))
      note("the path is a symbolic link: the launcher folder, with its server, PID file and log, is " +
           launcher_folder + ", not " + parent_folder(path));
    if (env.mac) {
      check_privacy(launcher_folder);
      check_quarantine(real(path), "the launcher");
    }
    check_server(launcher_folder);
    run_launcher(argv, parent_folder(path));
  }

  void check() {
    if (mozilla())
      return check_firefox();
    known = o.ids;
    const std::string manifest = find_manifest();
    if (manifest.empty()) {
      std::string looked = join_path(t.user_folder, std::string(NAME) + ".json");
      if (!t.system_folder.empty())
        looked += " nor " + join_path(t.system_folder, std::string(NAME) + ".json");
      return fault("no manifest: neither " + looked + " exists", install_fix("install one"), NOT_FOUND);
    }
    std::string text;
    {
      int fd = open(manifest.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        return fault(os_error(manifest, errno) + ": the browser finds it but cannot read it",
                     Fix{"make it readable", "chmod a+r " + shell_word(manifest)}, NOT_FOUND);
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
      close(fd);
    }
    std::string why;
    std::optional<nlohmann::json> read = read_as_chromium(text, &why);
    if (!read)
      return fault(manifest + " is not JSON as Chromium reads it (" + why + ")", rewrite(), NOT_FOUND);
    if (!read->is_object())
      return fault(manifest + " is not a JSON object", rewrite(), NOT_FOUND);
    const nlohmann::json& m = *read;
    // The launcher folder, for the fixes, before the fields are judged.
    if (m.contains("path") && m["path"].is_string())
      find_launcher_folder(m["path"].get<std::string>());

    // The manifest's own fields, in the order Chromium's parser asks for them;
    // the first one wrong makes the whole manifest not found.
    auto text_of = [&](const char* key) -> const std::string* {
      return m.contains(key) && m[key].is_string() ? m[key].get_ptr<const std::string*>() : nullptr;
    };
    const std::string* name = text_of("name");
    if (!name || !valid_host_name(*name))
      return fault("its name is missing or not a host name (a-z, 0-9, '.' and '_')", rewrite(), NOT_FOUND);
    const std::string* description = text_of("description");
    if (!description || description->empty())
      return fault("its description is missing or empty", rewrite(), NOT_FOUND);
    const std::string* type = text_of("type");
    if (!type || *type != "stdio")
      return fault("its type is not \"stdio\"", rewrite(), NOT_FOUND);
    const std::string* path_text = text_of("path");
    if (!path_text || path_text->empty())
      return fault("its path is missing or empty", rewrite(), NOT_FOUND);
    const std::string path = *path_text;

    if (!m.contains("allowed_origins") || !m["allowed_origins"].is_array())
      return fault("its allowed_origins is missing or not a list", rewrite(), NOT_FOUND);
    std::vector<Origin> origins;
    for (const auto& entry : m["allowed_origins"]) {
      if (!entry.is_string())
        return fault("allowed_origins holds " + entry.dump() + ", which is not a text", rewrite(), NOT_FOUND);
      Origin origin = parse_origin(entry.get<std::string>());
      if (!origin.problem.empty())
        return fault("allowed origin '" + entry.get<std::string>() + "' " + origin.problem, rewrite(), NOT_FOUND);
      origins.push_back(origin);
    }
    if (*name != NAME)
      return fault("its name is '" + *name + "', not '" + std::string(NAME) + "' as its file's name says",
                   rewrite(), NOT_FOUND);
    ok("it is a manifest Chromium reads: name, description, type, path and allowed_origins");

    // Whom it allows, which the browser asks before it looks at the path.
    std::vector<std::string> allowed;
    std::string matching_none;
    for (size_t i = 0; i < origins.size(); ++i) {
      if (!origins[i].no_match.empty())
        matching_none += "; '" + m["allowed_origins"][i].get<std::string>() + "' " + origins[i].no_match;
      else if (std::find(allowed.begin(), allowed.end(), origins[i].id) == allowed.end())
        allowed.push_back(origins[i].id);
    }
    if (known.empty())
      known = allowed;
    if (allowed.empty())
      return fault(origins.empty() ? "it allows no extension (allowed_origins is empty)"
                                   : "it allows no extension" + matching_none,
                   rewrite(), FORBIDDEN);
    if (!matching_none.empty())
      note("of its allowed origins" + matching_none.substr(1));
    std::string allowed_list;
    for (const std::string& id : allowed)
      allowed_list += (allowed_list.empty() ? "" : ", ") + id;
    if (o.ids.empty()) {
      warn("it allows " + allowed_list + "; without --extension-id this cannot tell whether your extension is " +
           "among them (an extension not allowed gets \"" + FORBIDDEN + "\")");
      wired = false;
    }
    for (const std::string& id : o.ids)
      if (std::find(allowed.begin(), allowed.end(), id) == allowed.end())
        return fault("extension " + id + " is not allowed: the manifest allows " + allowed_list,
                     install_fix("allow it"), FORBIDDEN);
    if (!o.ids.empty())
      ok("it allows " + allowed_list);

    if (path.front() != '/')
      return fault("its path '" + path + "' is not absolute", rewrite(), NOT_FOUND);
    check_launcher({path, "chrome-extension://" + (o.ids.empty() ? allowed.front() : o.ids.front()) + "/"},
                   NOT_FOUND);
  }

  // macOS only: a launcher folder or project in a place that privacy
  // protection guards can get a silent EPERM, or a prompt that nobody sees.
  void check_privacy(const std::string& folder) {
    const std::string home = real(env.home);
    const std::string project = parent_folder(folder);
    for (const std::string& path : {folder, project}) {
      const std::string place = guarded_place(path, home.empty() ? env.home : home);
      if (place.empty())
        continue;
      return warn((path == folder ? "the launcher folder " : "the project ") + path + " is in " + place +
                  ", which macOS's privacy protection guards: the launcher or the server may be refused its files "
                  "(an \"Operation not permitted\") or wait on a prompt that nobody sees; keep the project "
                  "elsewhere, such as a folder of its own in your home (~/tolvane), and install from there");
    }
  }

  // macOS only: a downloaded program carries com.apple.quarantine, and
  // Gatekeeper assesses it when it first runs, which a browser's launch of
  // a host does not survive when it refuses.
  void check_quarantine(const std::string& path, const std::string& what) {
    std::string err;
    std::optional<std::string> value = quarantine_of(path, &err);
    if (!err.empty())
      return note("whether " + what + " is quarantined cannot be told: " + err);
    if (!value)
      return;
    warn(what + " " + path + " carries " + QUARANTINE + " (it came from a download): Gatekeeper assesses it when it "
         "first runs and may refuse it; if you trust it, clear it: xattr -d " + QUARANTINE + " " + shell_word(path));
  }

  // Which server command start would pick, and whether its program can run.
  // On a Mac with the browser's PATH, launchd's, not this shell's.
  // The command that mends foreign_hand's finding `why`, its path quoted.
  static Fix trust_fix(const std::string& why) {
    for (const char* command : {"chmod go-w ", "chown "}) {
      const size_t at = why.rfind(std::string(" (") + command);
      if (at == std::string::npos || why.back() != ')')
        continue;
      std::string rest = why.substr(at + 2 + std::strlen(command), why.size() - at - 3 - std::strlen(command));
      std::string prefix = command;
      if (prefix == "chown ") {  // "chown UID PATH"
        const size_t blank = rest.find(' ');
        prefix += rest.substr(0, blank + 1);
        rest = rest.substr(blank + 1);
      }
      return Fix{"so that only you or root can change it", prefix + shell_word(rest)};
    }
    return Fix{"make it yours alone", {}};
  }

  void check_server(const std::string& folder) {
    const std::string repo = parent_folder(folder);
    const std::string script = join_path(folder, "server.py");
    const std::string venv = join_path(join_path(join_path(repo, ".venv"), "bin"), "python");
    const std::vector<std::string> command = plan_server_cmd(join_path(folder, "tolvane-server"), venv, script);
    if (command.size() > 1 && !path_exists(script)) {
      // The example server beside the installer's script, where it is known.
      const std::string example = join_path(parent_folder(parent_folder(self_command(false))), "examples/server.py");
      return fault(folder + " holds neither tolvane-server nor server.py: start would have no server to run",
                   path_exists(example)
                       ? Fix{"put your server there, or, to try, the example server", "cp " + shell_word(example) +
                                                                                            " " + shell_word(script)}
                       : Fix{"put your server there (server.py or tolvane-server)", {}},
                   nullptr);
    }
    // Start refuses to run what another user could have changed.
    if (std::string why = foreign_launch(command, folder, repo); !why.empty())
      return fault("start would refuse: " + why, trust_fix(why), nullptr);
    std::string line;
    for (const std::string& word : command)
      line += (line.empty() ? "" : " ") + word;
    std::string err;
    const char* shell_path = std::getenv("PATH");
    // Linux: a running browser's own PATH, where one runs; else this shell's,
    // which a browser started from the same desktop session shares.
    std::string browser_name(process_name(t.browser ? t.browser->name : std::string_view(o.browser)));
    std::optional<RunningPath> running = env.mac ? std::nullopt : running_path(browser_name);
    // Debian's ESR runs as firefox-esr, Mozilla's own builds as firefox.
    if (!running && !env.mac && mozilla() && (running = running_path("firefox-esr")))
      browser_name = "firefox-esr";
    const char* browser_path = env.mac ? LAUNCHD_PATH : running ? running->path.c_str() : shell_path;
    const std::string program = find_program(command.front(), browser_path, repo, &err);
    const std::string where = env.mac ? "the PATH a browser from the Dock or Finder has, " + std::string(LAUNCHD_PATH)
                              : running ? "the PATH of the running " + browser_name + " (PID " +
                                              std::to_string(running->pid) + "), " + running->path
                                        : std::string("this PATH");
    if (program.empty())
      return fault("start would run " + line + ", but " + err + " on " + where,
                   Fix{"give the project " + venv + " or a tolvane-server" + (env.mac ? "" : ", or install python3"), {}},
                   nullptr);
    if (!is_executable_file(program))
      return fault(program + " is not an executable file", Fix{"make it one", "chmod +x " + shell_word(program)}, nullptr);
    const bool searched = program != command.front();
    if (!env.mac && !running) {
      ok("start runs " + line + (searched ? " (here " + program + ")" : ""));
      return;
    }
    ok("start runs " + line + (searched ? " (" + program + ", on " + where + ")" : ""));
    if (env.mac)
      check_quarantine(program, "the server's program");
    if (!searched)
      return;
    std::string ignored;
    const std::string in_shell = find_program(command.front(), shell_path, repo, &ignored);
    if (!in_shell.empty() && real(in_shell) != real(program))
      note("in this shell " + command.front() + " is " + in_shell + ", which that browser does not see (one "
           "started from this shell would)");
    if (env.mac && program == "/usr/bin/python3")
      warn("/usr/bin/python3 is the Command Line Tools' Python, or a stub that only offers to install them; give "
           "the project " + venv + " or a tolvane-server");
  }

  // Chromium writes the message once the host is started and closes the
  // channel with an error when that write fails: a host that ends without
  // reading it may be gone first, and then that error overtakes its answer.
  // Firefox (NativeApp._startWrite) likewise ends the exchange on a failed write.
  void unread_race(const Exchange& x) {
    if (x.ended_unread)
      or_else(mozilla() ? UNEXPECTED : IO_ERROR, "when it is gone before the browser has written the message to "
                                                 "it, as it ends without reading it");
  }

  bool mozilla() const { return t.mozilla(); }

  // Who holds the port that the launcher finds taken by a program it did not
  // start: a start would answer external, and the extension reach that one.
  void note_listener() {
    std::optional<Listener> l = port_listener(HTTP_PORT);
    std::string who = "another program listens on 127.0.0.1:" + std::to_string(HTTP_PORT);
    if (!l)
      return note(who + " (which, this system does not tell); start would answer external and start nothing");
    if (l->pid)
      who += ": PID " + std::to_string(l->pid) + (l->program.empty() ? "" : " (" + l->program + ")");
    if (l->uid)
      who += *l->uid == geteuid() ? ", of this user" : ", of another user (uid " + std::to_string(*l->uid) + ")";
    else if (!l->pid)
      who += ", of another user";
    note(who + "; start would answer external and start nothing");
  }

  // A status run of the launcher as the browser makes it: the arguments the
  // browser passes, the folder of the path as written, stdin open, the first
  // whole frame the answer.
  void run_launcher(const std::vector<std::string>& argv, const std::string& folder) {
    Exchange x = exchange_as_browser(argv, folder, R"({"command": "status"})", std::chrono::seconds(10));
    using End = Exchange::End;
    // Firefox (NativeMessaging.sys.mjs, NativeApp._startRead) reads the first
    // frame with Subprocess's readJSON, and an error that is no ExtensionError
    // reaches the extension as UNEXPECTED (normalizeError in ExtensionCommon.sys.mjs).
    switch (x.end) {
      case End::replied: {
        // The extension's side: the body as a string, UTF-8 with U+FFFD for
        // what is not, then JSON.parse (messaging_util.cc; Firefox's readJSON).
        std::string why;
        const std::string body = mozilla() ? without_bom(x.body) : x.body;
        if (!parses_as_javascript(body, &why)) {
          fault("the launcher's reply is not JSON to the extension's JSON.parse (" + why + "): " + x.body,
                install_fix("rebuild it and install it again"), mozilla() ? UNEXPECTED : INVALID_JSON);
          return unread_race(x);
        }
        ok("the launcher answers status: " + body);
        prediction = "reply " + body;
        if (body.find(R"("external": true)") != std::string::npos)
          note_listener();
        // Chromium reads on after the first frame in the same read: a length
        // field over its limit there closes the channel with an error, which
        // can overtake the reply. Firefox hands the first message over before
        // it reads on.
        if (x.after.size() >= 4 && !mozilla()) {
          const auto* b = reinterpret_cast<const unsigned char*>(x.after.data());
          const size_t length = b[0] | b[1] << 8 | b[2] << 16 | static_cast<size_t>(b[3]) << 24;
          if (length > BROWSER_FRAME_LIMIT)
            return or_else(IO_ERROR, "since the bytes after the reply read as a length field over 1 MiB");
        }
        return unread_race(x);
      }
      case End::too_long: {
        // Firefox's _startRead names the length it refuses.
        too_big = "Native application tried to send a message of " + std::to_string(x.length) +
                  " bytes, which exceeds the limit of " + std::to_string(BROWSER_FRAME_LIMIT) + " bytes.";
        return fault("the launcher's reply is too long: " + x.problem, install_fix("rebuild it and install it again"),
                     mozilla() ? too_big.c_str() : IO_ERROR);
      }
      case End::no_reply:
      case End::malformed:
        fault("the launcher ended without a whole reply frame (" + x.problem + ")",
              install_fix("rebuild it and install it again"), mozilla() ? UNEXPECTED : EXITED);
        return unread_race(x);
      case End::timed_out:
        // Nothing in Chromium or Firefox times out a one-time message: the
        // 10 s are this check's own bound, and what the launcher would say
        // after them is not known.
        prediction = "not known: no reply within the 10 s this check waits";
        return fault("the launcher gave no whole reply within the 10 s this check waits for one; the browser "
                     "waits without a bound, and the extension's callback runs whenever it answers",
                     install_fix("rebuild it and install it again"), nullptr);
      case End::not_run:
        // Firefox's Subprocess refuses a command that is no executable file,
        // and reports a failed spawn. Chromium on macOS starts a host with
        // posix_spawn, which reports the failure; on Linux it forks, and the
        // exec fails in the child, which exits.
        if (mozilla())
          return fault("the launcher cannot run: " + x.problem, install_fix("make it an executable program"),
                       UNEXPECTED);
        fault("the launcher cannot run: " + x.problem, install_fix("make it an executable program"),
              env.mac ? FAILED_TO_START : EXITED);
        if (!env.mac)
          or_else(IO_ERROR, "when the failed child is gone before the browser has written the message to it");
        return;
    }
  }
};

}  // namespace

int check(const Options& o, const Env& env) {
  std::string said;
  std::vector<Target> targets = choose(o, env, &said);
  for (const std::string& n : sandboxed_browsers(env))
    std::printf("note: %s\n", n.c_str());
  if (targets.empty()) {
    std::printf("FAULT: no browser here has a profile yet (a Local State file or a Default folder in its user "
                "data folder); start the browser you use once, so that it makes one, then install and check again\n");
    return FAULTS;
  }
  bool all_wired = true;
  const bool any_id = !o.ids.empty() || !o.addon_ids.empty();
  for (const Target& t : targets) {
    // Found as every browser that has run here: one whose kind of ID was not
    // given is not the one asked about.
    if (any_id && ids_for(o, t).empty() && !o.browser_given) {
      std::printf("%s: note: left out: no ID of the kind it takes was given (%s)\n", t.label().c_str(),
                  t.mozilla() ? "a Firefox add-on ID" : "a Chromium extension ID");
      continue;
    }
    Checker c{o, env, t, t.label(), true, {}, {}, {}, {}, {}, false};
    c.check();
    std::printf("%s: prediction: %s\n", c.label.c_str(), c.prediction.c_str());
    all_wired = all_wired && c.wired;
  }
  if (!any_id)
    std::printf("install-host: give --extension-id to learn whether your extension may use the launcher\n");
  std::printf("%s\n", all_wired ? "install-host: every browser checked is wired"
                                : "install-host: some browser checked is not wired (FAULT and warning lines above)");
  return all_wired ? OK : FAULTS;
}

}  // namespace tolvane::install_host
