#pragma once

#include <string>
#include <string_view>

namespace tolvane {

/// The one form of an OS failure's text: what failed (a call or a path), then the
/// system's own words, as in "/x/host/tolvane-server: Exec format error".
std::string os_error(std::string_view what, int code);

}  // namespace tolvane
