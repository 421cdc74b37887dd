#pragma once

#include <string>

namespace tolvane::install_host {

/// `word` as one word of a shell command line: as it is when it is plain,
/// else in single quotes.
std::string shell_word(const std::string& word);

}  // namespace tolvane::install_host
