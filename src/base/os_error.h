#pragma once

#include <string>
#include <string_view>

namespace tolvane {

/// The one form of an OS failure's text: what failed (a call or a path), then the
/// system's own words, as in "/x/host/tolvane-server: Exec format error".
std::string os_error(std::string_view what, int code);

/// The text for a path that holds something other than the regular file it
/// should (a FIFO, a device, a folder): "/x/host/.tolvane.log: Not a regular file".
std::string not_regular_error(std::string_view path);

}  // namespace tolvane
