#include "server/status.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "messaging/reply.h"
#include "server/layout.h"
#include "server/pid_file.h"
#include "server/process_table.h"
#include "support/harness.h"
#include "support/netns.h"

namespace tolvane {
namespace {

using namespace tolvane::testing;

// Catches: status that reads the record once only, before the temporary
// records: a start that renames its record into place between the two looks
// would be found in neither, and its server reported as another program's.
// Each round, one such rename at a moment of its own within the status; the
// window is tens of microseconds wide, and thousands of rounds meet it.
TEST(StatusPort, ARenameBetweenItsLooksIsNeverAnotherProgram) {
  const std::string why = claim_port();
  if (!why.empty())
    GTEST_SKIP() << why;
  Tree tree = make_tree();
  set_layout(tree.here.string());
  SessionLeader server;
  std::string err;
  std::optional<ProcessFacts> facts = process_facts(server.pid, &err);
  ASSERT_TRUE(facts) << err;
  const int listener = listen_on(HTTP_PORT);
  ASSERT_GE(listener, 0);
  fcntl(listener, F_SETFL, O_NONBLOCK);
  const std::string pid_text = std::to_string(server.pid);
  const std::string running = reply_json(Reply{{{"ok", boolean(true)}, {"running", boolean(true)},
                                                {"pid", integer(server.pid)}}});
  constexpr pid_t RUN = 4242;
  const std::string pending_pid = pending_pid_file(RUN), pending_id = pending_id_file(RUN);
  std::mt19937 random(12345);
  int externals = 0;
  for (int round = 0; round < 3000; ++round) {
    clear_pid();
    write_file(pending_id, pid_text + " " + facts->identity);
    write_file(pending_pid, pid_text);
    const auto delay = std::chrono::microseconds(random() % 200);
    std::atomic<bool> go{false};
    std::thread start([&] {
      while (!go)
        ;
      std::this_thread::sleep_for(delay);
      std::string failure;
      publish_pid(pending_pid, pending_id, &failure);
    });
    go = true;
    const std::string said = reply_json(status());
    start.join();
    for (int c; (c = accept(listener, nullptr, nullptr)) >= 0;)
      close(c);  // status's probes, taken off the backlog
    if (said != running) {
      ++externals;
      ADD_FAILURE() << "round " << round << ", rename after " << delay.count() << " us: " << said;
      if (externals > 3)
        break;
    }
  }
  close(listener);
  fs::remove_all(tree.root);
}

// Catches: a temporary record that cannot be judged taken for no record, so
// that its server, listening on the port, is reported as another program's.
// The record was made in another PID namespace, where its PID may be any
// process: status cannot tell, and says so.
TEST(StatusPort, ATemporaryRecordThatCannotBeJudgedIsNoOtherProgram) {
  const std::string why = claim_port();
  if (!why.empty())
    GTEST_SKIP() << why;
  Tree tree = make_tree();
  set_layout(tree.here.string());
  SessionLeader server;
  std::string err;
  std::optional<ProcessFacts> facts = process_facts(server.pid, &err);
  ASSERT_TRUE(facts) << err;
  Place place;
  ASSERT_TRUE(this_place(&place, &err)) << err;
  if (place.pid_namespace == 0)
    GTEST_SKIP() << "this system has no PID namespaces";
  const int listener = listen_on(HTTP_PORT);
  ASSERT_GE(listener, 0);
  const std::string pid_text = std::to_string(server.pid);
  constexpr pid_t RUN = 4242;
  write_file(pending_pid_file(RUN), pid_text);
  const std::string record = pid_text + " " + facts->identity;
  struct Case {
    const char* name;
    unsigned long long pid_namespace;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"this PID namespace", place.pid_namespace,
       reply_json(Reply{{{"ok", boolean(true)}, {"running", boolean(true)}, {"pid", integer(server.pid)}}})},
      {"another PID namespace", place.pid_namespace + 1,
       R"({"ok": false, "error": ")" + pending_id_file(RUN) + ": the server was recorded in another PID namespace"},
  };
  for (const Case& c : cases) {
    Place there = place;
    there.pid_namespace = c.pid_namespace;
    fs::remove(pending_id_file(RUN));
    write_file(pending_id_file(RUN), record + place_text(there));
    const std::string said = reply_json(status());
    EXPECT_EQ(said.rfind(c.want_prefix, 0), 0u) << c.name << ": " << said;
  }
  close(listener);
  fs::remove_all(tree.root);
}

}  // namespace
}  // namespace tolvane
