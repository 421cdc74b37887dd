#pragma once
// The part of XNU's interface that the Apple sources call, declared under the
// names they use, for the layer (tests/darwin/layer.cpp) that stands in for
// XNU on Linux. Written from what the code expects and from XNU's sources as
// read (bsd/sys/proc.h, bsd/sys/sysctl.h, bsd/sys/event.h, bsd/sys/xattr.h);
// the values are the layer's own wherever the code only names them.

#include <cerrno>
#include <cstdint>
#include <sys/time.h>
#include <sys/types.h>

// bsd/sys/sysctl.h
#define CTL_KERN 1
#define KERN_PROC 14
#define KERN_PROC_ALL 0
#define KERN_PROC_PID 1
#define KERN_PROC_PGRP 2
#define EPROC_SLEADER 0x02  // the process leads its session
#define MAXCOMLEN 16

// bsd/sys/proc.h
#define SRUN 2
#define SZOMB 5
#define P_WEXIT 0x00002000  // from the kernel's P_LEXIT: working on exiting

struct extern_proc {
  int p_flag;
  char p_stat;
  pid_t p_pid;
  struct timeval p_starttime;  // XNU's p_un.__p_starttime
  char p_comm[MAXCOMLEN + 1];
};

struct _ucred {
  int32_t cr_ref;
  uid_t cr_uid;
};

struct eproc {
  pid_t e_ppid;
  pid_t e_pgid;
  struct _ucred e_ucred;
  int32_t e_flag;
};

struct kinfo_proc {
  struct extern_proc kp_proc;
  struct eproc kp_eproc;
};

extern "C" int sysctl(int* name, unsigned namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen) noexcept;

// bsd/sys/event.h
#define EVFILT_PROC (-5)
#define EV_ADD 0x0001
#define EV_ONESHOT 0x0010
#define NOTE_EXIT 0x80000000U

struct kevent {
  uintptr_t ident;
  int16_t filter;
  uint16_t flags;
  uint32_t fflags;
  intptr_t data;
  void* udata;
};

#define EV_SET(kevp, a, b, c, d, e, f)                                                                         \
  do {                                                                                                         \
    struct kevent* kev_ = (kevp);                                                                            \
    kev_->ident = (a);                                                                                         \
    kev_->filter = (b);                                                                                        \
    kev_->flags = (c);                                                                                         \
    kev_->fflags = (d);                                                                                        \
    kev_->data = (e);                                                                                          \
    kev_->udata = (f);                                                                                         \
  } while (0)

extern "C" int kqueue(void) noexcept;
extern "C" int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist, int nevents,
                      const struct timespec* timeout) noexcept;

// mach-o/dyld.h
extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize) noexcept;

// bsd/sys/xattr.h: six arguments, and ENOATTR for an absent attribute.
#define XATTR_NOFOLLOW 0x0001
#ifndef ENOATTR
#define ENOATTR ENODATA
#endif
extern "C" ssize_t darwin_getxattr(const char* path, const char* name, void* value, size_t size, uint32_t position,
                                   int options) noexcept;
#define getxattr darwin_getxattr
