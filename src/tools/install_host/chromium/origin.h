#pragma once

#include <string>
#include <string_view>

namespace tolvane::install_host::chromium {

/// One allowed_origins entry as Chromium's manifest parser takes it
/// (NativeMessagingHostManifest::Parse in native_messaging_host_manifest.cc):
/// URLPattern(SCHEME_EXTENSION).Parse (extensions/common/url_pattern.cc), a
/// failure failing the whole manifest, then refused when it matches all URLs
/// or subdomains. What it allows is what URLPattern::MatchesSecurityOrigin
/// says of an extension's origin: scheme, host and port; the path plays no part.
struct Origin {
  std::string problem;  // why the manifest fails to parse; "" when it is taken
  std::string id;       // the extension whose origin it matches; "" for none
  std::string no_match; // when taken but matching no extension: why
};

/// One allowed_origins entry `pattern` as Chromium's manifest parser takes it.
Origin parse_origin(std::string_view pattern);

}  // namespace tolvane::install_host::chromium
