#pragma once

#include <string>

#include "tools/install_host/findings.h"

namespace tolvane::install_host {

/// The place of a Mac whose files macOS's privacy protection (TCC) guards
/// that `path` lies in, for a message ("your Documents"); "" for none.
std::string guarded_place(const std::string& path, const std::string& home);

/// A warning when the launcher folder `folder` or its project lies in a place
/// that privacy protection guards: the launcher can get a silent EPERM there,
/// or a prompt that nobody sees.
void check_privacy(Findings& f, const std::string& folder);

/// A warning when the program at `path` (`what`, for the message) carries the
/// quarantine of a download, which Gatekeeper assesses when it first runs; a
/// note when that cannot be told.
void check_quarantine(Findings& f, const std::string& path, const std::string& what);

/// The launcher's signature as `codesign --verify` judges it: ok when it
/// holds; a fault, with the browser's answer, when it is broken or missing (an
/// Arm Mac refuses to run the launcher before it reads a byte), and then
/// false; a note when codesign cannot tell. codesign is looked up on PATH,
/// then in /usr/bin.
bool check_signature(Findings& f, const std::string& path);

}  // namespace tolvane::install_host
