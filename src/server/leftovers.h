#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "server/answer.h"
#include "server/pid_file.h"
#include "server/session.h"

namespace tolvane {

/// What the run numbered `run` left beside the record: its temporary PID
/// file's PID, or where that is missing the one its temporary identity file
/// names (the child writes its identity first), with the identity recorded
/// for it there or in the run's identity file (the start renames that first).
struct Leftover {
  std::string pid_path;
  std::string id_path;
  Recorded recorded;          // its error set when a file cannot be read
  std::optional<pid_t> named; // the PID the temporary identity file names
  bool had_pid = false;       // the temporary PID file named it
  bool elsewhere = false;     // an identity file names another launcher folder: kept for it
};

/// Reads the temporary record of the run numbered `run`, as above.
Leftover read_leftover(pid_t run);

/// The server that a start's temporary record names, while that start has
/// not yet made it the run's record (or died first): yes with *pid when one
/// names a server of ours that runs; else cannot_tell, with the system's
/// words, when the folder cannot be listed or a record read or judged; else no.
Verdict pending_server(pid_t* pid);

/// Settles the temporary records that runs which died mid-start left
/// behind, for a start or stop that holds the lock. One that names a server of
/// ours becomes the run's record when that names none, and is ended as stop
/// ends a server when another one is on record; one that is provably not ours
/// is removed. False with *err set, every file kept and nothing signalled
/// beyond what was proven, when a file or a probe cannot tell, or a rename or
/// an end fails.
bool settle_leftovers(std::string* err);

/// The preamble that start and stop share, under the run lock: the leftovers
/// settled, then the PID file read into *recorded and probed into *answer;
/// with `proof`, the probe is prove_server's (session.h), kept there with its
/// watch for the caller to close. False with *err set when the settlement or
/// the probe cannot tell: the record may name a live server, so every file is
/// kept.
bool read_settled_record(Recorded* recorded, Answer* answer, std::string* err, Proof* proof = nullptr);

}  // namespace tolvane
