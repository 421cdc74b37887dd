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

// A launcher folder of its own, a live session leader for the server, and
// a listener on the port (taken, in a network namespace of the test's own):
// what status meets while a start's record is on its way.
class StatusPort : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = claim_port(); !why.empty())
      GTEST_SKIP() << why;
    tree = make_tree();
    set_layout(tree.here.string());
    std::string err;
    std::optional<ProcessFacts> facts = process_facts(server.pid, &err);
    ASSERT_TRUE(facts) << err;
    record = std::to_string(server.pid) + " " + facts->identity;
    listener = listen_on(HTTP_PORT);
    ASSERT_GE(listener, 0);
    fcntl(listener, F_SETFL, O_NONBLOCK);
    running = reply_json(Reply{{{"ok", boolean(true)}, {"running", boolean(true)}, {"pid", integer(server.pid)}}});
  }
  void TearDown() override {
    if (listener >= 0)
      close(listener);
    if (!tree.root.empty())
      fs::remove_all(tree.root);
  }

  // The run whose temporary record the tests write.
  static constexpr pid_t RUN = 4242;
  Tree tree;
  SessionLeader server;
  std::string record;   // the identity file's "PID IDENTITY" for the server
  std::string running;  // status's reply for the server
  int listener = -1;
};

// Catches: status that reads the record once only, before the temporary
// records: a start that renames its record into place between the two looks
// would be found in neither, and its server reported as another program's.
// Each round, one such rename at a moment of its own within the status; the
// window is tens of microseconds wide, and thousands of rounds meet it.
TEST_F(StatusPort, ARenameBetweenItsLooksIsNeverAnotherProgram) {
  const std::string pending_pid = pending_pid_file(RUN), pending_id = pending_id_file(RUN);
  std::mt19937 random(12345);
  int externals = 0;
  for (int round = 0; round < 3000; ++round) {
    clear_pid();
    write_file(pending_id, record);
    write_file(pending_pid, std::to_string(server.pid));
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
}

// Catches: a temporary record that cannot be judged taken for no record, so
// that its server, listening on the port, is reported as another program's.
// The record was made in another PID namespace, where its PID may be any
// process: status cannot tell, and says so.
TEST_F(StatusPort, ATemporaryRecordThatCannotBeJudgedIsNoOtherProgram) {
  std::string err;
  Place place;
  ASSERT_TRUE(this_place(&place, &err)) << err;
  if (place.pid_namespace == 0)
    GTEST_SKIP() << "this system has no PID namespaces";
  write_file(pending_pid_file(RUN), std::to_string(server.pid));
  const struct {
    const char* name;
    unsigned long long pid_namespace;
    std::string want_prefix;
  } CASES[] = {
      {"this PID namespace", place.pid_namespace, running},
      {"another PID namespace", place.pid_namespace + 1,
       R"({"ok": false, "error": ")" + pending_id_file(RUN) + ": the server was recorded in another PID namespace"},
  };
  for (const auto& c : CASES) {
    Place there = place;
    there.pid_namespace = c.pid_namespace;
    fs::remove(pending_id_file(RUN));
    write_file(pending_id_file(RUN), record + place_text(there));
    const std::string said = reply_json(status());
    EXPECT_EQ(said.rfind(c.want_prefix, 0), 0u) << c.name << ": " << said;
  }
}

}  // namespace
}  // namespace tolvane
