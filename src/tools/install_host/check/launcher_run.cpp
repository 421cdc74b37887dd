#include "tools/install_host/check/launcher_run.h"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "server/layout.h"
#include "tools/host_exchange.h"
#include "tools/install_host/json_rules.h"
#include "tools/install_host/check/server_checks.h"

namespace tolvane::install_host {

namespace {

// Chromium writes the message once the host is started and closes the
// channel with an error when that write fails: a host that ends without
// reading it may be gone first, and then that error overtakes its answer.
// Firefox (NativeApp._startWrite) likewise ends the exchange on a failed write.
void unread_race(Findings& f, const Exchange& x) {
  if (x.ended_unread)
    f.or_else(f.t.kind->ends.unread, "when it is gone before the browser has written the message to it, as it ends "
                                     "without reading it");
}

}  // namespace

bool run_launcher(Findings& f, const std::vector<std::string>& argv, const std::string& folder) {
  const Ends& ends = f.t.kind->ends;
  const Exchange x = exchange_as_browser(argv, folder, R"({"command":"status"})", std::chrono::seconds(10));
  using End = Exchange::End;
  switch (x.end) {
    case End::replied: {
      // The extension's side: the body as a string, UTF-8 with U+FFFD for
      // what is not, then JSON.parse (messaging_util.cc; Firefox's readJSON).
      std::string why;
      const std::string body = ends.drops_bom ? without_bom(x.body) : x.body;
      const std::optional<nlohmann::ordered_json> status = read_as_javascript(body, &why);
      if (!status) {
        f.fault("the launcher's reply is not JSON to the extension's JSON.parse (" + why + "): " + x.body,
                f.install_fix("rebuild it and install it again"), ends.not_json);
        unread_race(f, x);
        return false;
      }
      // The extension holds the value JSON.parse made of the text: Chromium
      // hands the renderer the text as the host wrote it
      // (NativeMessagePort::PostMessageFromNativeHost), which parses it with
      // v8::JSON::Parse (messaging_util.cc's MessageToV8UsingJSON); Firefox
      // parses it in the parent (NativeApp._startRead's readJSON) and hands
      // the add-on a structured clone. Neither re-reads it with a JSON reader
      // of its own, so 1e400 reaches the script as Infinity.
      f.ok("the launcher answers status: " + decoded_utf8(body));
      f.prediction = "reply " + javascript_text(*status);
      const bool external = status->is_object() && status->value("external", false) == true;
      if (external) {
        // Start would answer that a server runs and start nothing, and the
        // extension would reach that program.
        note_listener(f);
        f.fault("the port 127.0.0.1:" + std::to_string(HTTP_PORT) + " is another program's: start would reply "
                "{\"ok\": true, \"running\": true, \"pid\": null, \"already_running\": true, \"external\": true, "
                "\"detail\": ...} and "
                "start nothing, and the extension would reach that program, not your server",
                Fix{"stop that program where it was started, then check again", {}}, nullptr);
      }
      const bool idle = status->is_object() && status->value("running", true) == false && !external;
      if (x.after.size() >= 4 && ends.past_reply) {
        const auto* b = reinterpret_cast<const unsigned char*>(x.after.data());
        const size_t length = b[0] | b[1] << 8 | b[2] << 16 | static_cast<size_t>(b[3]) << 24;
        if (length > BROWSER_FRAME_LIMIT) {
          f.or_else(ends.past_reply, "since the bytes after the reply read as a length field over 1 MiB");
          return idle;
        }
      }
      unread_race(f, x);
      if (ends.failed_exit && x.exit_status > 0)
        f.or_else(ends.failed_exit, "when the browser sees the host's exit with status " +
                                        std::to_string(x.exit_status) + " before its reply");
      return idle;
    }
    case End::too_long: {
      const std::string said = ends.too_long(x.length);
      f.fault("the launcher's reply is too long: " + x.problem, f.install_fix("rebuild it and install it again"),
              said.c_str());
      return false;
    }
    case End::no_reply:
    case End::malformed:
      f.fault("the launcher ended without a whole reply frame (" + x.problem + ")",
              f.install_fix("rebuild it and install it again"), ends.no_whole_reply);
      unread_race(f, x);
      return false;
    case End::timed_out:
      // Nothing in Chromium or Firefox times out a one-time message: the
      // 10 s are this check's own bound, and what the launcher would say
      // after them is not known.
      // A host that never replies, or reads its input to the end (which the
      // browser keeps open), leaves the extension without an answer.
      f.prediction = "no answer: the browser waits as long as the host runs (none within the 10 s this check waits)";
      f.fault("the launcher gave no whole reply within the 10 s this check waits for one; the browser "
              "waits without a bound, and the extension's callback runs whenever it answers",
              f.install_fix("rebuild it and install it again"), nullptr);
      return false;
    case End::not_run:
      // Chromium on macOS starts a host with posix_spawn, which reports the
      // failure; on Linux it forks, and the exec fails in the child, which
      // exits: then the failed write may come first.
      f.fault("the launcher cannot run: " + x.problem, f.install_fix("make it an executable program"),
              f.env.mac ? ends.cannot_run_mac : ends.cannot_run);
      if (!f.env.mac && ends.cannot_run_race)
        f.or_else(ends.cannot_run_race, "when the failed child is gone before the browser has written the message "
                                        "to it");
      return false;
  }
  return false;
}

}  // namespace tolvane::install_host
