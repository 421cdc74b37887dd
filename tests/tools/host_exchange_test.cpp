#include "tools/host_exchange.h"

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;
using End = Exchange::End;

// Catches: a host that never ends waited for without end, a missing reply or a
// program that cannot run taken for a reply, or the frame not sent whole.
TEST(ExchangeWithHost, EndsEveryWayAHostCanEnd) {
  Tree tree = make_tree();
  const struct {
    std::vector<std::string> argv;
    End end;
    std::string body;
    std::string problem;
  } CASES[] = {
      {{"/bin/sh", "-c", "head -c 25 >/dev/null && printf '\\002\\000\\000\\000{}'"}, End::replied, "{}", ""},
      {{"/bin/cat"}, End::timed_out, R"({"command": "status"})", "it did not end within 0.3 s"},  // echoes, never ends
      {{"/bin/true"}, End::no_reply, "", "no reply"},
      {{"/bin/sh", "-c", "printf 'ab'"}, End::malformed, "", "short frame: 2 bytes, no whole length field"},
      {{"no-such-host-anywhere"}, End::not_run, "", "no-such-host-anywhere: No such file or directory"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.argv.front());
    Exchange x = exchange_with_host(c.argv, tree.here.string(), R"({"command": "status"})",
                                    std::chrono::milliseconds(300));
    EXPECT_EQ(x.end, c.end);
    EXPECT_EQ(x.body, c.body);
    EXPECT_EQ(x.problem, c.problem);
  }
  Exchange missing_folder = exchange_with_host({"/bin/true"}, (tree.root / "none").string(), "{}",
                                               std::chrono::seconds(1));
  EXPECT_EQ(missing_folder.end, End::not_run);
  EXPECT_EQ(missing_folder.problem, (tree.root / "none").string() + ": No such file or directory");
  fs::remove_all(tree.root);
}

// Catches: a host that ends without reading its input killing the caller with
// SIGPIPE (tolvane-nm and --check die with no word), and a host that ignores
// SIGTERM hanging it past its limit: a timed-out host gets SIGKILL.
TEST(ExchangeWithHost, SurvivesAHostThatClosesEarlyAndKillsOneThatWillNotEnd) {
  Tree tree = make_tree();
  auto old = signal(SIGPIPE, SIG_DFL);  // as a plain program starts
  const std::string big(4 * 1024 * 1024, 'x');  // more than a pipe holds
  Exchange early = exchange_with_host({"/bin/true"}, "", big, std::chrono::seconds(5));
  EXPECT_EQ(early.end, End::no_reply);
  // A caller that ignores SIGPIPE (tolvane-nm does) must not hand that on: a
  // launcher that would die of SIGPIPE under a browser would look healthy.
  signal(SIGPIPE, SIG_IGN);
  Exchange piped = exchange_with_host({"/bin/sh", "-c", "kill -PIPE $$; printf '\\002\\000\\000\\000{}'"}, "", "{}",
                                      std::chrono::seconds(5));
  EXPECT_EQ(piped.signal, SIGPIPE) << "the host did not start with SIGPIPE at its default";
  signal(SIGPIPE, old);

  const auto begun = std::chrono::steady_clock::now();
  Exchange stubborn = exchange_with_host({"/bin/sh", "-c", "trap '' TERM; exec sleep 30"}, "", "{}",
                                         std::chrono::milliseconds(300));
  EXPECT_EQ(stubborn.end, End::timed_out);
  EXPECT_EQ(stubborn.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  fs::remove_all(tree.root);
}

// Catches: a host that answers or ends without reading its message not told
// apart from one that read it (a browser's write to the first may fail and its
// error overtake the answer), and one that stays after its answer taken for
// one that ended.
TEST(ExchangeAsBrowser, SaysWhetherTheHostEndedWithoutReadingItsMessage) {
  const std::string REPLY = "printf '\\002\\000\\000\\000{}'";
  const struct {
    std::string script;
    End end;
    bool ended_unread;
  } CASES[] = {
      {"head -c 25 >/dev/null && " + REPLY, End::replied, false},  // the whole frame read
      {"head -c 2 >/dev/null && " + REPLY, End::replied, false},   // a part read
      {REPLY, End::replied, true},
      {REPLY + "; exit 1", End::replied, true},
      {REPLY + "; exec sleep 30", End::replied, false},
      {"head -c 25 >/dev/null", End::no_reply, false},
      {"exit 0", End::no_reply, true},
      {"printf 'ab'", End::malformed, true},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.script);
    Exchange x = exchange_as_browser({"/bin/sh", "-c", c.script}, "", R"({"command": "status"})",
                                     std::chrono::seconds(5));
    EXPECT_EQ(x.end, c.end);
    EXPECT_EQ(x.ended_unread, c.ended_unread);
  }
}

}  // namespace
}  // namespace tolvane
