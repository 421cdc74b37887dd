#pragma once

#include <string>

#include "tools/install_host/options.h"

namespace tolvane::install_host {

/// `word` as one word of a shell command line: as it is when it is plain,
/// else in single quotes.
std::string shell_word(const std::string& word);

/// --check: for each chosen browser, what it would make of its manifest and of
/// the launcher, one line each, a FAULT line with its fix and the extension's
/// chrome.runtime.lastError for each thing wrong. OK when every browser checked
/// is wired, else FAULTS.
int check(const Options& o, const Env& env);

}  // namespace tolvane::install_host
