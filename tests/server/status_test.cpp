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

}  // namespace
}  // namespace tolvane
