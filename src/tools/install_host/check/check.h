#pragma once

#include "tools/install_host/browser.h"
#include "tools/install_host/options.h"

namespace tolvane::install_host {

/// --check: for each chosen browser, what it would make of its manifest and of
/// the launcher, one line each, a FAULT line with its fix and the extension's
/// lastError for each thing wrong, and a prediction of what the extension
/// gets. OK when every browser checked is wired, else FAULTS.
int check(const Options& o, const Env& env);

}  // namespace tolvane::install_host
