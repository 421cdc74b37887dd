#include "server/leftovers.h"

#include <cstdio>
#include <unistd.h>
#include <vector>

#include "server/layout.h"
#include "server/pid_file.h"
#include "server/probes.h"
#include "server/session.h"

namespace tolvane {

Leftover read_leftover(pid_t run) {
  Leftover leftover;
  leftover.pid_path = pending_pid_file(run);
  leftover.id_path = pending_id_file(run);
  Recorded& left = leftover.recorded;
  left = read_pid(leftover.pid_path);
  if (!left.error.empty())
    return leftover;
  left.written.reset();  // only an identity ties a leftover to its server
  std::string identity, err;
  leftover.named = identity_owner(leftover.id_path, &identity, &err, &leftover.elsewhere);
  if (!err.empty()) {
    left.error = std::move(err);
    return leftover;
  }
  leftover.had_pid = left.pid.has_value();
  if (!left.pid)
    left.pid = leftover.named;
  if (left.pid && leftover.named == left.pid)
    left.identity = identity;
  else if (left.pid && !leftover.elsewhere) {
    if (!read_identity(ID_FILE, *left.pid, &left.identity, &left.error, &leftover.elsewhere))
      left.identity.clear();
  }
  return leftover;
}

Verdict pending_server(pid_t* pid) {
  std::vector<pid_t> runs;
  Verdict unsure;
  if (!leftover_runs(&runs, &unsure.error))
    return Verdict{Answer::cannot_tell, std::move(unsure.error)};
  // Every record is read: one that proves a server outweighs one that
  // cannot be told, which outweighs none.
  for (pid_t run : runs) {
    Leftover leftover = read_leftover(run);
    Recorded& left = leftover.recorded;
    Verdict verdict;
    if (!left.error.empty())
      verdict = Verdict{Answer::cannot_tell, std::move(left.error)};
    else if (left.pid && !left.identity.empty())
      verdict = is_running(left);
    if (verdict.answer == Answer::yes) {
      *pid = *left.pid;
      return verdict;
    }
    if (verdict.answer == Answer::cannot_tell && unsure.answer == Answer::no)
      unsure = std::move(verdict);
  }
  return unsure;
}

namespace {

// Settles what the run numbered `run` left: its temporary PID file and its
// identity file, either of them missing.
bool settle(pid_t run, std::string* err) {
  Leftover leftover = read_leftover(run);
  if (!leftover.recorded.error.empty()) {
    *err = std::move(leftover.recorded.error);
    return false;
  }
  Recorded& left = leftover.recorded;
  const std::string& pid_path = leftover.pid_path;
  const std::string& id_path = leftover.id_path;
  const bool had_pid = leftover.had_pid;
  const std::optional<pid_t> named = leftover.named;
  auto remove_both = [&] {
    remove_own(pid_path);
    remove_own(id_path);
    return true;
  };
  // Copied here with its folder: the original folder's to settle.
  if (leftover.elsewhere)
    return true;
  // Every record written here carries its identity from its first byte: one
  // without is not ours.
  if (!left.pid || left.identity.empty())
    return remove_both();
  Verdict verdict = is_running(left);
  if (verdict.answer == Answer::cannot_tell) {
    *err = std::move(verdict.error);
    return false;
  }
  if (verdict.answer == Answer::no)
    return remove_both();
  Recorded current = read_pid();
  Verdict recorded = is_running(current);
  if (recorded.answer == Answer::cannot_tell) {
    *err = std::move(recorded.error);
    return false;
  }
  if (recorded.answer == Answer::yes && current.pid == left.pid)
    return remove_both();
  if (recorded.answer == Answer::yes) {
    // Another server is on record: this one, started by a run that died,
    // would only fight it for the port.
    if (!end_server(left, err))
      return false;
    return remove_both();
  }
  if (!had_pid) {
    remove_own(pid_path);
    if (!write_new_file(pid_path, std::to_string(*left.pid), PID_FILE, err))
      return false;
  }
  // A rename that fails is reported, and the server kept for a later run.
  return publish_pid(pid_path, named == left.pid ? id_path : "", err);
}

}  // namespace

bool settle_leftovers(std::string* err) {
  std::vector<pid_t> runs;
  if (!leftover_runs(&runs, err))
    return false;
  for (pid_t run : runs)
    if (!settle(run, err))
      return false;
  return true;
}

bool read_settled_record(Recorded* recorded, Answer* answer, std::string* err, Proof* proof) {
  if (!settle_leftovers(err))
    return false;
  *recorded = read_pid();
  Verdict verdict;
  if (proof) {
    *proof = prove_server(*recorded);
    verdict = proof->session.verdict;
  } else {
    verdict = is_running(*recorded);
  }
  *answer = verdict.answer;
  if (verdict.answer != Answer::cannot_tell)
    return true;
  *err = std::move(verdict.error);
  return false;
}

}  // namespace tolvane
