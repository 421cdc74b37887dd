#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "server/process_table.h"

namespace tolvane {

/// How much a PID file or the record beside it is read: more is no PID.
constexpr size_t RECORD_LIMIT = 256;

/// What a PID file says.
struct Recorded {
  std::optional<pid_t> pid;         // absent: no file, not a regular file, not ours, or no PID in its text
  std::optional<WallTime> written;  // when the file was last written, from the descriptor read
  std::string identity;             // the server's identity recorded for this pid; "" when none
  bool identity_file = false;       // an identity file is there: only the identity it records for this pid decides
  std::string error;                // the file or the identity cannot be read: which, and the system's words
  bool elsewhere = false;           // the identity file names another launcher folder: kept for it, not believed here
};

/// Where a record is made: the launcher folder's device and inode, and on
/// Linux the PID namespace the server's PID belongs to (the inode of
/// /proc/self/ns/pid; 0 where the system has none). Written after the
/// identity as " folder=DEVICE:INODE pidns=INODE" (" folder=DEVICE:INODE"
/// alone without one); a record without them, an older launcher's, is judged
/// as before.
struct Place {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  unsigned long long pid_namespace = 0;
};

/// This run's Place, of the launcher folder HERE; false with *err set (the
/// path and the system's words) when it cannot be looked at.
bool this_place(Place* place, std::string* err);

/// The text a record carries for `place`, with its leading blank.
std::string place_text(const Place& place);

/// The PID in a PID file's text: ASCII white space around an optional sign and
/// decimal digits. Absent for anything else, and for zero, negative numbers and
/// numbers too large to be a process id.
std::optional<pid_t> parse_pid(std::string_view text);

/// The PID file at `path`, read without waiting and without following a link:
/// a missing file, anything but a regular file, a file that another user owns
/// or others may write (readable to this user or not), and a text longer than
/// RECORD_LIMIT give no PID; a file of this user's that cannot be opened or
/// read gives its error.
Recorded read_pid(const std::string& path);

/// The run's PID file, as above, with the identity the identity file records
/// for its PID; an identity file that cannot be read gives its error. With no
/// PID file at all, the identity file's own record (its PID and identity),
/// where it holds one: the PID file alone may have gone.
Recorded read_pid();

/// The identity that the identity file at `path` ("PID IDENTITY", then its
/// Place) records for `pid`: "" when it is missing, records another process,
/// is not ours, or was made in another launcher folder (then *elsewhere, when
/// asked); false with *err set when it cannot be read, or was made in another
/// PID namespace, where its PID may be any process: that cannot be told.
bool read_identity(const std::string& path, pid_t pid, std::string* identity, std::string* err,
                   bool* elsewhere = nullptr);

/// The PID an identity file at `path` names, with its identity: absent when
/// it is missing, not ours, holds no record or was made in another launcher
/// folder (then *elsewhere, when asked); *err set when it cannot be read or
/// was made in another PID namespace, as read_identity says.
std::optional<pid_t> identity_owner(const std::string& path, std::string* identity, std::string* err,
                                    bool* elsewhere = nullptr);

/// The temporary PID file and identity file of the run numbered `run`
/// (this run: getpid()), beside the PID file: the server writes both before
/// it runs, and publish_pid makes them the run's record.
std::string pending_pid_file(pid_t run);
std::string pending_id_file(pid_t run);

/// Writes `text` into the new file `path` (one already there is a failure),
/// readable by all and writable by its owner alone; false with *err set to
/// `named` and the system's words, and no file left.
bool write_new_file(const std::string& path, std::string_view text, const std::string& named, std::string* err);

/// Renames the pending identity file (when there is one), then the pending
/// PID file, over the run's record, so that a reader sees the old file or the
/// new one, never a part; false with *err set to the file that could not be
/// replaced and the system's words, the pending files left where they are.
bool publish_pid(const std::string& pending_pid, const std::string& pending_id, std::string* err);

/// The numbers of the runs that left temporary files beside the run's
/// record, into *runs; false with *err set when the folder cannot be read whole.
bool leftover_runs(std::vector<pid_t>* runs, std::string* err);

/// Removes `path` when it is this user's file; a missing file, or any
/// failure, is ignored.
void remove_own(const std::string& path);

/// Removes the run's PID file and the identity recorded beside it, each only
/// when it is this user's; a missing file, or any failure, is ignored.
void clear_pid();

}  // namespace tolvane
