#include "server/listener.h"

namespace tolvane {

// XNU tells another process's sockets only through libproc's proc_pidinfo,
// a walk of every process and descriptor that the launcher does not yet make:
// the reply says that another program listens, and not which.
std::optional<Listener> port_listener(int) { return std::nullopt; }

}  // namespace tolvane
