// SPDX-License-Identifier: MIT
// What the preload library's files share: the wrapped C library calls, the
// descriptor tables, the guard around every board call and the cross-file
// helpers. Internal to libvboard.so.
#pragma once
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "board.h"

namespace vb::pl {

#define REAL(ret, name, ...) ret (*name)(__VA_ARGS__) = nullptr
struct Real {
    REAL(int, open, const char *, int, ...);
    REAL(int, open64, const char *, int, ...);
    REAL(int, openat, int, const char *, int, ...);
    REAL(int, openat64, int, const char *, int, ...);
    REAL(FILE *, fopen, const char *, const char *);
    REAL(FILE *, fopen64, const char *, const char *);
    REAL(int, close, int);
    REAL(int, dup, int);
    REAL(int, dup2, int, int);
    REAL(int, dup3, int, int, int);
    REAL(ssize_t, read, int, void *, size_t);
    REAL(ssize_t, write, int, const void *, size_t);
    REAL(int, ioctl, int, unsigned long, ...);
    REAL(int, ioctl64, int, unsigned long, ...);
    REAL(void *, mmap, void *, size_t, int, int, int, off_t);
    REAL(void *, mmap64, void *, size_t, int, int, int, int64_t);
    REAL(int, stat, const char *, void *);
    REAL(int, lstat, const char *, void *);
    REAL(int, stat64, const char *, void *);
    REAL(int, lstat64, const char *, void *);
    REAL(int, stat64t, const char *, void *);
    REAL(int, lstat64t, const char *, void *);
    REAL(int, access, const char *, int);
    REAL(int, unlink, const char *);
    REAL(int, chdir, const char *);
    REAL(int, lockf, int, int, off_t);
    REAL(int, lockf64, int, int, int64_t);
    REAL(int, nanosleep, const struct timespec *, struct timespec *);
    REAL(int, clock_gettime, clockid_t, struct timespec *);
    REAL(pid_t, fork, void);
    REAL(void, _exit, int);
    REAL(void, _Exit, int);
    REAL(pid_t, getppid, void);
    REAL(pid_t, setsid, void);
    REAL(int, kill, pid_t, int);
    REAL(pid_t, waitpid, pid_t, int *, int);
    REAL(pid_t, wait4, pid_t, int *, int, struct rusage *);
    REAL(int, sigprocmask, int, const sigset_t *, sigset_t *);
    REAL(int, sigaction, int, const struct sigaction *, struct sigaction *);
    REAL(sighandler_t, signal, int, sighandler_t);
    REAL(void, perror, const char *);
};
#undef REAL
extern Real real;
extern bool active;

constexpr int fd_slots = 4096;
extern int8_t fdmap[fd_slots];   // device index + 1
extern uint8_t fdname[fd_slots]; // index + 1 into names: redirected files
extern char names[32][96];
extern int nnames;
extern char home_prefix[256];
extern size_t home_len;

template <class F>
void resolve(F &f, const char *name) {
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

inline Dev *dev_of(int fd) {
    if (!active || fd < 0 || fd >= fd_slots || !fdmap[fd]) return nullptr;
    return &ctx.b->devs[fdmap[fd] - 1];
}

extern bool wrote_std;  // the library itself wrote to a standard stream

// Every call that touches the board: signals held off, the board locked and
// the baton ours; output of the program so far traced first.
struct Guard {
    sigset_t old;
    bool on;
    Guard() : on(active && me()) {
        if (!on) return;
        int e = errno;
        sigset_t all;
        sigfillset(&all);
        real.sigprocmask(SIG_BLOCK, &all, &old);
        lock();
        acquire();
        check_captures();
        errno = e;
    }
    ~Guard() {
        if (!on) return;
        int e = errno;
        if (wrote_std) check_captures();
        wrote_std = false;
        unlock();
        real.sigprocmask(SIG_SETMASK, &old, nullptr);
        errno = e;
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

enum PathKind {
    pk_plain, pk_uinput, pk_i2c, pk_absent, pk_mem, pk_export, pk_unexport, pk_direction,
    pk_gpio_other, pk_redirect
};

struct Resolved {
    PathKind kind = pk_plain;
    int pin = -1;
    const char *path = nullptr;  // what to open for real
    char buf[700];
};

// files
void resolve_path(const char *p, Resolved &r);
const Fault *open_fault(const char *p);
void map_fd(int fd, int idx);
void unmap_fd(int fd);
// devices
const char *dev_cat(uint8_t kind);
int dev_open(uint8_t kind, const char *p, int flags, mode_t mode);
void check_stray(int fd);
void flag_text(int flags, mode_t mode, char *out, size_t cap);
ssize_t vb_write(int fd, const void *buf, size_t n);
// clock
uint64_t vnow();
// processes
void record_exit(int status);
void exit_hook(int status, void *);
void publish_mask();

}  // namespace vb::pl

using namespace vb;
using namespace vb::pl;
