#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "server/layout.h"
#include "server/pid_file.h"
#include "server/session.h"

namespace tolvane {

/// The process that listens on a TCP port of 127.0.0.1, as far as the system
/// tells this user.
struct Listener {
  pid_t pid = 0;             // 0: not told (another user's process, whose descriptors cannot be read)
  std::string program;       // its command name; "" when not told
  std::optional<uid_t> uid;  // its user, where told
};

/// Who listens where a connect to 127.0.0.1:`port` arrives (127.0.0.1 itself,
/// every address, or IPv6's every or mapped one): Linux reads the socket's
/// user and inode in /proc/net/tcp and tcp6, then the process in the
/// /proc/PID/fd folders this user may read (listener_proc.cpp); macOS tells
/// the launcher nothing (listener_apple.cpp). Absent when nothing listens
/// there or the system does not tell; never a guess.
std::optional<Listener> port_listener(int port = HTTP_PORT);

/// `listener` in the words of a reply: "python3 (PID 1234)", its user too
/// when not the launcher's ("python3 (PID 1234, user alice, uid 1001)"), or
/// without a PID "a process of user alice (uid 1001)".
std::string listener_words(const Listener& listener);

/// The `detail` of a reply that finds 127.0.0.1:HTTP_PORT answering while no
/// server of the launcher's runs: the recorded server's session ended while
/// the port answers (`session`, look_at_session's look at `recorded`, says
/// so, and the listener may be that server's, begun after it) for a server
/// that left its session; else "another program listens on 127.0.0.1:9124",
/// each with the listener's words where the system tells them.
std::string external_detail(const Recorded& recorded, const Session& session);

/// The `detail` of start's reply for 127.0.0.1:HTTP_PORT bound and not
/// listening, which no connect reaches and the server's bind would fail on;
/// /proc/net/tcp lists no socket that is only bound, so it names none.
std::string bound_detail();

}  // namespace tolvane
