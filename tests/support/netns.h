#pragma once

#include <string>

namespace tolvane::testing {

/// Who this user is inside the user namespace a process without root needs:
/// that namespace's root (tests that drop to other users), or itself, for a
/// program about to exec that should see its own ID and no more rights.
enum class Mapped { root, self };

/// Moves this process into a private network namespace with loopback up, once
/// (the first call's `mapped` holds); "" on success, else why it is not
/// possible here (TOLVANE_TEST_NETNS=0 in the environment turns namespaces off).
const std::string& enter_private_network(Mapped mapped = Mapped::root);

/// Makes port 9124 this process's to use: in a private network namespace where
/// one can be had, else the machine's own port, which must then be free and
/// is then this process's alone until it ends (a lock that other tests wait
/// for). "" when the port is usable, else why not, for a test to skip with.
std::string claim_port(Mapped mapped = Mapped::root);

}  // namespace tolvane::testing
