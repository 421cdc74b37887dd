#pragma once
// Put ahead of every Apple source built with the Darwin layer (-include), so
// that the calls whose names Linux's C library already uses reach the layer,
// and the few spellings that differ read as XNU's.
#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// XNU's getsid refuses a process on its way out (the layer's darwin_getsid);
// Linux's answers it.
extern "C" pid_t darwin_getsid(pid_t pid) noexcept;
#define getsid darwin_getsid

// XNU's kill answers otherwise than Linux's for a group whose members are
// all on their way out, and for another user's process on its way out (the
// layer's darwin_kill).
extern "C" int darwin_kill(pid_t pid, int sig) noexcept;
#define kill darwin_kill

// Apple's struct stat keeps its times as st_*timespec; Linux's as st_*tim.
#define st_mtimespec st_mtim

// Whether the process runs set-user-ID or set-group-ID (Linux: AT_SECURE).
extern "C" int issetugid(void) noexcept;
