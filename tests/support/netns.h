#pragma once

#include <string>

namespace tolvane::testing {

/// Moves this process into a private network namespace with loopback up, once;
/// "" on success, else why it is not possible here.
const std::string& enter_private_network();

}  // namespace tolvane::testing
