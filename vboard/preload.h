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
#include <dirent.h>
#include <poll.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "board.h"

namespace vb::pl {

// 32-bit builds with 64-bit time name these layouts in their time64 calls.
#if __SIZEOF_LONG__ == 4
struct vb_ts64 {
    int64_t sec;
    int32_t nsec;
    int32_t pad;
};
struct vb_tv64 {
    int64_t sec;
    int64_t usec;
};
#define VB_TIME64_CALLS(X) \
    X(nanosleep64, "__nanosleep64", int(const vb_ts64 *, vb_ts64 *)) \
    X(clock_nanosleep64, "__clock_nanosleep_time64", int(clockid_t, int, const vb_ts64 *, vb_ts64 *)) \
    X(clock_gettime64, "__clock_gettime64", int(clockid_t, vb_ts64 *)) \
    X(gettimeofday64, "__gettimeofday64", int(vb_tv64 *, void *)) \
    X(time64, "__time64", int64_t(int64_t *))
#else
#define VB_TIME64_CALLS(X)
#endif

// Every C library call the library wraps or passes on: its member in
// `real`, the symbol looked up past this library, and its type.
#define VB_CALLS(X) \
    X(open, "open", int(const char *, int, ...)) \
    X(open64, "open64", int(const char *, int, ...)) \
    X(openat, "openat", int(int, const char *, int, ...)) \
    X(openat64, "openat64", int(int, const char *, int, ...)) \
    X(fopen, "fopen", FILE *(const char *, const char *)) \
    X(fopen64, "fopen64", FILE *(const char *, const char *)) \
    X(close, "close", int(int)) \
    X(dup, "dup", int(int)) \
    X(dup2, "dup2", int(int, int)) \
    X(dup3, "dup3", int(int, int, int)) \
    X(read, "read", ssize_t(int, void *, size_t)) \
    X(write, "write", ssize_t(int, const void *, size_t)) \
    X(ioctl, "ioctl", int(int, unsigned long, ...)) \
    X(ioctl64, "__ioctl_time64", int(int, unsigned long, ...)) \
    X(mmap, "mmap", void *(void *, size_t, int, int, int, off_t)) \
    X(mmap64, "mmap64", void *(void *, size_t, int, int, int, int64_t)) \
    X(stat, "stat", int(const char *, void *)) \
    X(lstat, "lstat", int(const char *, void *)) \
    X(stat64, "stat64", int(const char *, void *)) \
    X(lstat64, "lstat64", int(const char *, void *)) \
    X(stat64t, "__stat64_time64", int(const char *, void *)) \
    X(lstat64t, "__lstat64_time64", int(const char *, void *)) \
    X(access, "access", int(const char *, int)) \
    X(unlink, "unlink", int(const char *)) \
    X(chdir, "chdir", int(const char *)) \
    X(lockf, "lockf", int(int, int, off_t)) \
    X(lockf64, "lockf64", int(int, int, int64_t)) \
    X(nanosleep, "nanosleep", int(const struct timespec *, struct timespec *)) \
    X(clock_nanosleep, "clock_nanosleep", int(clockid_t, int, const struct timespec *, struct timespec *)) \
    X(clock_gettime, "clock_gettime", int(clockid_t, struct timespec *)) \
    X(gettimeofday, "gettimeofday", int(struct timeval *, void *)) \
    X(time, "time", time_t(time_t *)) \
    X(fork, "fork", pid_t()) \
    X(_exit, "_exit", void(int)) \
    X(_Exit, "_Exit", void(int)) \
    X(getppid, "getppid", pid_t()) \
    X(setsid, "setsid", pid_t()) \
    X(kill, "kill", int(pid_t, int)) \
    X(waitpid, "waitpid", pid_t(pid_t, int *, int)) \
    X(wait4, "wait4", pid_t(pid_t, int *, int, struct rusage *)) \
    X(sigprocmask, "sigprocmask", int(int, const sigset_t *, sigset_t *)) \
    X(sigaction, "sigaction", int(int, const struct sigaction *, struct sigaction *)) \
    X(signal, "signal", sighandler_t(int, sighandler_t)) \
    X(perror, "perror", void(const char *)) \
    X(opendir, "opendir", DIR *(const char *)) \
    X(poll, "poll", int(struct pollfd *, nfds_t, int)) \
    X(pipe, "pipe", int(int *)) \
    X(pipe2, "pipe2", int(int *, int)) \
    X(lseek64, "lseek64", off64_t(int, off64_t, int)) \
    X(pidfd_open, "pidfd_open", int(pid_t, unsigned)) \
    X(pidfd_send_signal, "pidfd_send_signal", int(int, int, siginfo_t *, unsigned)) \
    X(sendto, "sendto", ssize_t(int, const void *, size_t, int, const struct sockaddr *, socklen_t)) \
    VB_TIME64_CALLS(X)

// A wrapped call whose real symbol this C library lacks stops the run with
// its name, rather than calling through a null pointer.
[[noreturn]] void missing_symbol(const char *sym);
template <class F>
F *must(const char *sym, F *fn) {
    if (fn == nullptr) missing_symbol(sym);
    return fn;
}

// The next definition of a symbol, looked up on first use: a sanitizer's
// start-up calls mmap before this library's constructor has run.
template <class F>
struct Next;
template <class R, class... A>
struct Next<R(A...)> {
    const char *sym;
    R (*fn)(A...);
    R (*get())(A...) {
        if (!fn) fn = reinterpret_cast<R (*)(A...)>(dlsym(RTLD_NEXT, sym));
        return fn;
    }
    R operator()(A... a) { return must(sym, get())(a...); }
    explicit operator bool() { return get() != nullptr; }
};
template <class R, class... A>
struct Next<R(A..., ...)> {
    const char *sym;
    R (*fn)(A..., ...);
    R (*get())(A..., ...) {
        if (!fn) fn = reinterpret_cast<R (*)(A..., ...)>(dlsym(RTLD_NEXT, sym));
        return fn;
    }
    template <class... T>
    R operator()(T... a) {
        return must(sym, get())(a...);
    }
    explicit operator bool() { return get() != nullptr; }
};

struct Real {
#define VB_MEMBER(member, symbol, ...) Next<__VA_ARGS__> member{symbol, nullptr};
    VB_CALLS(VB_MEMBER)
#undef VB_MEMBER
};
extern Real real;
// Look every call up at once, before the program runs.
void resolve_all();
extern bool active;

constexpr int fd_slots = 4096;
extern int8_t fdmap[fd_slots];    // device index + 1
extern uint8_t fdname[fd_slots];  // index + 1 into names: redirected files
extern uint8_t fdpipe[fd_slots];  // 1: an end of a pipe the program made
extern int32_t fdpid[fd_slots];   // pidfds the library opened: the process they pin
extern char names[32][96];
extern int nnames;
extern char home_prefix[256];
extern size_t home_len;

inline Dev *dev_of(int fd) {
    if (!active || fd < 0 || fd >= fd_slots || !fdmap[fd]) return nullptr;
    return &ctx.b->devs[fdmap[fd] - 1];
}

// A model's result (>= 0, or -errno) in the C library's convention.
inline long c_result(long r) {
    if (r >= 0) return r;
    errno = int(-r);
    return -1;
}

extern bool wrote_std;  // the library itself wrote to a standard stream

// What the program asked of the C library since its last sleep, by kind;
// each process counts its own, and a sleep or the exit folds them into the
// board's profiles.
extern uint32_t wake_calls[ck_count];
inline void count_call(CallKind k) {
    if (active) ++wake_calls[k];
}
// Fold the calls of the wake that ends here into the board; the board is locked.
void end_wake();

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

// A call that blocks in the kernel until another process of the run acts (a
// wait for a child, a read of a pipe): the baton goes on while it blocks and
// comes back before it returns; `after(result)` runs with the board locked.
template <class Call, class After>
auto while_blocked(Call call, After after) -> decltype(call()) {
    sigset_t all, old;
    sigfillset(&all);
    real.sigprocmask(SIG_BLOCK, &all, &old);
    lock();
    acquire();
    check_captures();
    Proc *m = me();
    m->state = p_blocked;
    schedule();
    int d = ctx.lock_depth;
    ctx.lock_depth = 1;
    unlock();
    real.sigprocmask(SIG_SETMASK, &old, nullptr);
    auto r = call();
    int e = errno;
    real.sigprocmask(SIG_BLOCK, &all, nullptr);
    lock();
    ctx.lock_depth = d;
    after(r);
    proc_make_ready(*m);
    acquire();
    unlock();
    real.sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return r;
}

// What a descriptor was opened as: its device node, or the redirected file.
inline const char *fd_name(int fd) {
    if (Dev *d = dev_of(fd))
        if (const DevNode *n = node_of(d->kind)) return n->path;
    return active && fd >= 0 && fd < fd_slots && fdname[fd] ? names[fdname[fd] - 1] : nullptr;
}

// After the program's call has been answered: the timeline signals waiting
// for it (`at CALL [ARG]`) go to the caller; `name` is the path it named,
// else the descriptor's name. errno is kept.
inline void at_call(uint8_t call, int fd, const char *name = nullptr) {
    if (!active || !ctx.b->ncallsigs) return;
    if (!name) name = fd_name(fd);
    // Checked first without the guard: a descriptor sweep makes many calls.
    if (!call_signal_waits(call, fd, name)) return;
    Guard g;
    fire_at_call(call, fd, name);
}

enum PathKind {
    pk_plain,
    pk_node,
    pk_absent,
    pk_export,
    pk_unexport,
    pk_direction,
    pk_gpio_other,
    pk_redirect,
    pk_devtree,
    pk_gpio_edge,
    pk_gpio_value
};

struct Resolved {
    PathKind kind = pk_plain;
    const DevNode *node = nullptr;  // pk_node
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
int dev_open(const DevNode &node, const char *p, int flags, mode_t mode);
void check_stray(int fd);
void flag_text(int flags, mode_t mode, char *out, size_t cap);
ssize_t vb_write(int fd, const void *buf, size_t n);
// clock
uint64_t vnow();
// processes
void record_exit(int status);
void exit_hook(int status, void *);
void publish_mask();
// Note the signals this process was started with ignored.
void publish_ignored();

}  // namespace vb::pl
