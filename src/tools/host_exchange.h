#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

/// The largest reply frame a browser takes from a host: a longer length field
/// ends the exchange with an error.
constexpr size_t BROWSER_FRAME_LIMIT = 1024 * 1024;

/// How one exchange with a native messaging host ended.
struct Exchange {
  enum class End { replied, malformed, no_reply, timed_out, not_run, too_long };
  End end = End::not_run;
  std::string body;     // the reply frame's body, when it replied
  std::string after;    // as a browser reads: what came after the first frame in the same read
  std::string problem;  // what was wrong, for every end but replied
  size_t length = 0;    // the length field of a reply that is too_long
  int exit_status = -1; // its exit status, when it exited
  int signal = 0;       // the signal that ended it, if one did
  bool ended_unread = false;  // as a browser reads: it ended by itself, by its answer or within
                              // ANSWER_GRACE of it, having read none of its message
};

/// How long a host that answered without reading its message is given to end
/// by itself, which a browser's write to it might then find.
constexpr std::chrono::milliseconds ANSWER_GRACE{200};

/// Runs `argv` as a browser runs a native messaging host: in the folder `cwd`
/// (this process's own when empty), `message` framed on its stdin, which stays
/// open until it ends, one reply frame read from its stdout, stderr passed
/// through. A host that has not ended within `limit` is killed (timed_out).
/// A program that cannot be run gives not_run, with the system's words.
Exchange exchange_with_host(const std::vector<std::string>& argv, const std::string& cwd,
                            std::string_view message, std::chrono::milliseconds limit);

/// As exchange_with_host, but as Chromium reads a one-time message's answer:
/// the first whole frame decides (replied, with its body), whatever follows it
/// and however the host then ends; a length field over BROWSER_FRAME_LIMIT
/// ends it at once (too_long); output that ends before a whole frame is
/// no_reply or malformed at once, though the host lingers. The host is killed once the answer is known, or
/// ANSWER_GRACE later when it has read nothing yet (ended_unread says whether
/// it ended meanwhile).
Exchange exchange_as_browser(const std::vector<std::string>& argv, const std::string& cwd,
                             std::string_view message, std::chrono::milliseconds limit);

}  // namespace tolvane
