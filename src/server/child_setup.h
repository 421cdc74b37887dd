#pragma once

#include <sys/types.h>

namespace tolvane {

// The system's half of a spawned child: how it is made, and its set-up between
// its start and exec, where only async-signal-safe calls may run. One file per way (child_setup_linux.cpp,
// child_setup_posix.cpp); the build picks.

/// Runs `body(arg)` in a new child process, which must end in exec or _exit;
/// this process waits until it has done either (Linux: clone with CLONE_VM and
/// CLONE_VFORK, so that no page table is copied; elsewhere fork). The child's
/// pid, or -1 with errno set.
pid_t start_child(int (*body)(void*), void* arg);

/// Whether start_child's child runs in this process's memory while this
/// process is suspended (Linux's CLONE_VM and CLONE_VFORK): then what the
/// child writes to this process's memory before its exec or exit is there when
/// start_child returns, and no pipe need carry it.
bool child_shares_memory();

/// Makes a pipe whose two ends close on exec, in one step where the system
/// has one (Linux's pipe2); false with errno set, and no descriptor left.
bool report_pipe(int fds[2]);

/// Puts every signal back at its default action and unblocks them all.
void reset_signals();

/// Readies close_inherited for the next child: called in this process just
/// before it starts one, where no other thread could open a descriptor
/// meanwhile. Notes the highest descriptor open now where close_inherited needs
/// it (the POSIX way); nothing on Linux.
void note_open_descriptors();

/// Closes every descriptor from 3 up but `keep` (-1: none kept), the fastest
/// way the system offers (Linux: close_range; macOS: up to the highest one
/// noted open).
void close_inherited(int keep);

/// close_inherited the slow, portable way: one close per descriptor the
/// open-file limit allows, for where the fast way is not available.
void close_to_the_limit(int keep);

}  // namespace tolvane
