#pragma once
// What a test may ask of the Darwin layer beyond XNU's calls.

#include <sys/types.h>

namespace tolvane::darwin {

/// Called, when set, after each KERN_PROC_ALL that asks only for the table's
/// size and before the caller reads it: a test grows the process table there,
/// as other processes starting meanwhile would.
extern void (*after_size_probe)();

/// A failure a test asks of one of the layer's calls: its errno, for the
/// call `skip` calls from now (0: the next), and for every one after it
/// while `sticky`. XNU's calls can fail where Linux's stand-ins would not.
struct Failure {
  int error = 0;  // 0: none
  int skip = 0;
  bool sticky = false;
  pid_t pid = 0;  // 0: a call about any process; else only those about this one, so that
                  // other tests' processes, looked at meanwhile, are not struck
};

/// sysctl with KERN_PROC_PID, getsid, kqueue and _NSGetExecutablePath, each
/// failing as set; a test resets them.
extern Failure sysctl_pid_failure, getsid_failure, kqueue_failure, executable_path_failure;

/// A process the layer shows on its way out (P_WEXIT, refused by getsid,
/// leading no session) though Linux runs it on: 0 for none.
extern pid_t leaving_pid;

/// A process the layer shows with P_WEXIT while proc_find still finds it, as
/// XNU does between exit_with_reason's P_LEXIT and the P_REF_DEAD that ends
/// proc_prepareexit (a crash report, a corpse made): getsid, EVFILT_PROC and
/// kill answer for it as for a live one. 0 for none.
extern pid_t wexit_pid;

/// What _NSGetExecutablePath answers, when set: a path of the test's choosing.
extern const char* executable_path;

}  // namespace tolvane::darwin
