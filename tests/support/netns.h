#pragma once

#include <string>

namespace tolvane::testing {

/// Moves this process into a private network namespace with loopback up, once;
/// "" on success, else why it is not possible here (TOLVANE_TEST_NETNS=0 in the
/// environment turns namespaces off).
const std::string& enter_private_network();

/// Makes port 9124 this process's to use: in a private network namespace where
/// one can be had, else the machine's own port, which must then be free. ""
/// when the port is usable, else why not, for a test to skip with.
std::string claim_port();

}  // namespace tolvane::testing
