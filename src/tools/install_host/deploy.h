#pragma once

#include <string>
#include <sys/types.h>

#include "tools/install_host/options.h"

namespace tolvane::install_host {

/// Whether `folder` holds a server that start can run: tolvane-server or server.py.
bool holds_server(const std::string& folder);

/// Why a launcher in `folder`, which holds no server, is refused, and what to do.
std::string no_server(const std::string& folder);

/// Writes `text` to `path` through a temporary file beside it, renamed over
/// it, so that a reader never sees it missing or short; false with *err.
bool replace_file(const std::string& path, const std::string& text, mode_t mode, std::string* err);

/// Copies the file `from` whole to `path`, executable, as replace_file does.
bool copy_executable(const std::string& from, const std::string& path, std::string* err);

/// The launcher to register: its absolute path, copied --into a folder when
/// asked and `write` allows. Refuses a launcher that is missing, cannot run or
/// lies in a folder without a server.
std::string prepare_launcher(const Options& o, bool write);

}  // namespace tolvane::install_host
