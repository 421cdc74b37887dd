#include "tools/install_host/chromium/origin.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "tools/install_host/manifest.h"

namespace tolvane::install_host::chromium {

namespace {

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

}  // namespace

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

}  // namespace tolvane::install_host::chromium
