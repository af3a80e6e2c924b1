// SPDX-License-Identifier: MIT
// libvboard.so: loaded with LD_PRELOAD in front of an unchanged program, it
// answers the C library calls that reach the Pi's devices, the fixed files
// and the clock, and passes every other call through.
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

using namespace vb;

static ssize_t vb_write(int fd, const void *buf, size_t n);

namespace {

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
Real real;
bool active = false;

constexpr int fd_slots = 4096;
int8_t fdmap[fd_slots];   // device index + 1
uint8_t fdname[fd_slots]; // index + 1 into names: redirected files
char names[32][96];
int nnames = 0;
char home_prefix[256];
size_t home_len = 0;

template <class F>
void resolve(F &f, const char *name) {
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

Dev *dev_of(int fd) {
    if (!active || fd < 0 || fd >= fd_slots || !fdmap[fd]) return nullptr;
    return &ctx.b->devs[fdmap[fd] - 1];
}

bool wrote_std = false;  // the library itself wrote to a standard stream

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

// ---- paths ----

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

bool starts(const char *s, const char *prefix, size_t n) {
    return strncmp(s, prefix, n) == 0 && (s[n] == 0 || s[n] == '/');
}

void resolve_path(const char *p, Resolved &r) {
    r.path = p;
    if (!active || !p || p[0] != '/') return;
    auto redirect = [&](const char *to, const char *rest, PathKind k) {
        snprintf(r.buf, sizeof r.buf, "%s/%s%s", ctx.dir, to, rest);
        r.path = r.buf;
        r.kind = k;
    };
    if (strcmp(p, "/dev/uinput") == 0) {
        r.kind = pk_uinput;
    } else if (strcmp(p, "/dev/i2c-1") == 0) {
        r.kind = pk_i2c;
    } else if (strncmp(p, "/dev/i2c-", 9) == 0 || strcmp(p, "/dev/gpiomem") == 0 ||
               strcmp(p, "/dev/input/uinput") == 0) {
        r.kind = pk_absent;
    } else if (strcmp(p, "/dev/mem") == 0) {
        r.kind = pk_mem;
    } else if (starts(p, "/sys/class/gpio", 15)) {
        const char *rest = p + 15;
        redirect("sys/class/gpio", rest, pk_gpio_other);
        unsigned num = 0;
        char tail[64] = {};
        if (strcmp(rest, "/export") == 0) {
            r.kind = pk_export;
        } else if (strcmp(rest, "/unexport") == 0) {
            r.kind = pk_unexport;
        } else if (sscanf(rest, "/gpio%u/%63s", &num, tail) == 2) {
            r.pin = int(num) - ctx.b->gpio_base;
            r.kind = strcmp(tail, "direction") == 0 ? pk_direction : pk_gpio_other;
        }
    } else if (strcmp(p, "/etc/morvex.conf") == 0) {
        redirect("etc/morvex.conf", "", pk_redirect);
    } else if (strcmp(p, "/tmp/morvex.pid") == 0) {
        redirect("tmp/morvex.pid", "", pk_redirect);
    } else if (strcmp(p, "/tmp") == 0 || strcmp(p, "/tmp/") == 0) {
        redirect("tmp", "", pk_redirect);
    } else if (home_len && starts(p, home_prefix, home_len)) {
        redirect("home", p + home_len, pk_redirect);
    }
}

const Fault *open_fault(const char *p) {
    if (!active || !p || !ctx.b->nfaults) return nullptr;
    return fault_find(f_open, -1, p);
}

void remember_name(int fd, const char *p) {
    if (fd < 0 || fd >= fd_slots) return;
    for (int i = 0; i < nnames; ++i)
        if (strcmp(names[i], p) == 0) {
            fdname[fd] = uint8_t(i + 1);
            return;
        }
    if (nnames < 32) {
        snprintf(names[nnames], sizeof names[nnames], "%s", p);
        fdname[fd] = uint8_t(++nnames);
    }
}

void flag_text(int flags, mode_t mode, char *out, size_t cap) {
    int acc = flags & O_ACCMODE;
    size_t k = size_t(snprintf(out, cap, "%s",
                               acc == O_RDONLY ? "O_RDONLY" : acc == O_WRONLY ? "O_WRONLY" : "O_RDWR"));
    struct F {
        int bit;
        const char *name;
    };
    static const F fl[] = {{O_CREAT, "O_CREAT"},     {O_EXCL, "O_EXCL"},         {O_TRUNC, "O_TRUNC"},
                           {O_APPEND, "O_APPEND"},   {O_NONBLOCK, "O_NONBLOCK"}, {O_SYNC, "O_SYNC"},
                           {O_NOFOLLOW, "O_NOFOLLOW"}, {O_CLOEXEC, "O_CLOEXEC"}, {O_NOCTTY, "O_NOCTTY"}};
    for (const auto &f : fl)
        if ((flags & f.bit) == f.bit && k < cap) k += size_t(snprintf(out + k, cap - k, "|%s", f.name));
    if ((flags & O_CREAT) && k < cap) snprintf(out + k, cap - k, " 0%03o", unsigned(mode) & 07777);
}

const char *dev_cat(uint8_t kind) {
    return kind == d_uinput ? "uinput" : kind == d_i2c ? "i2c" : kind == d_mem ? "mem" : "sysfs";
}

void map_fd(int fd, int idx) {
    if (fd < 0 || fd >= fd_slots || idx < 0) return;
    fdmap[fd] = int8_t(idx + 1);
    if (me()) ++me()->devrefs[idx];
}

int dev_open(uint8_t kind, const char *p, int flags, mode_t mode) {
    static int serial = 0;
    char backing[600];
    snprintf(backing, sizeof backing, "%s/dev/%s.%d.%d", ctx.dir, kind == d_uinput ? "uinput" : kind == d_i2c ? "i2c-1" : "mem",
             int(getpid()), ++serial);
    char ft[160];
    flag_text(flags, mode, ft, sizeof ft);
    int fd = real.open(backing, O_RDWR | O_CREAT | O_TRUNC | (flags & O_CLOEXEC), 0600);
    if (fd < 0) return -1;
    if (fd >= fd_slots) {
        real.close(fd);
        errno = EMFILE;
        return -1;
    }
    int idx = dev_new(kind);
    if (idx < 0) {
        real.close(fd);
        trace("fault", "%s: more than %d devices open", p, max_devs);
        errno = ENFILE;
        return -1;
    }
    map_fd(fd, idx);
    trace(dev_cat(kind), "open %s -> fd %d", ft, fd);
    return fd;
}

// Bytes that reached a device's backing file went around write(): through
// stdio or a copy of a standard stream.
void check_stray(int fd) {
    Dev *d = dev_of(fd);
    if (!d || (d->kind != d_uinput && d->kind != d_i2c && d->kind != d_mem)) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        trace("fault", "%lld bytes reached %s fd %d without passing write()", (long long)st.st_size,
              d->kind == d_uinput ? "/dev/uinput" : d->kind == d_i2c ? "/dev/i2c-1" : "/dev/mem", fd);
        if (ftruncate(fd, 0) != 0) {
        }
    }
}

int do_open(int dirfd, const char *p, int flags, mode_t mode, bool at) {
    auto plain = [&](const char *path) {
        if (at) return real.openat(dirfd, path, flags, mode);
        return real.open(path, flags, mode);
    };
    if (!active || !me()) return plain(p);
    Resolved r;
    resolve_path(p, r);
    const Fault *f = open_fault(p);
    if (r.kind == pk_plain && !f) return plain(p);
    Guard g;
    char ft[160];
    flag_text(flags, mode, ft, sizeof ft);
    if (f) {
        trace("fs", "open %s %s -> %s (fault)", p, ft, errno_name(f->err));
        errno = f->err;
        return -1;
    }
    int fd = -1;
    switch (r.kind) {
    case pk_uinput:
        return dev_open(d_uinput, p, flags, mode);
    case pk_i2c:
        return dev_open(d_i2c, p, flags, mode);
    case pk_mem:
        return dev_open(d_mem, p, flags, mode);
    case pk_absent:
        trace("fs", "open %s %s -> ENOENT", p, ft);
        errno = ENOENT;
        return -1;
    default:
        break;
    }
    fd = real.open(r.path, flags, mode);
    int e = errno;
    if (fd < 0) {
        trace("fs", "open %s %s -> %s", p, ft, errno_name(e));
        errno = e;
        return -1;
    }
    trace("fs", "open %s %s -> fd %d", p, ft, fd);
    remember_name(fd, p);
    if (r.kind == pk_export || r.kind == pk_unexport || r.kind == pk_direction || r.kind == pk_gpio_other) {
        int idx = dev_new(r.kind == pk_export     ? d_export
                          : r.kind == pk_unexport ? d_unexport
                          : r.kind == pk_direction ? d_direction
                                                   : d_gpio_other);
        if (idx >= 0) {
            ctx.b->devs[idx].pin = int16_t(r.pin);
            map_fd(fd, idx);
        }
    }
    errno = e;
    return fd;
}

mode_t va_mode(int flags, va_list ap) {
    if (flags & (O_CREAT | O_TMPFILE)) return mode_t(va_arg(ap, int));
    return 0;
}

FILE *do_fopen(const char *p, const char *mode, bool big) {
    auto plain = [&](const char *path) { return big && real.fopen64 ? real.fopen64(path, mode) : real.fopen(path, mode); };
    if (!active || !me()) return plain(p);
    Resolved r;
    resolve_path(p, r);
    const Fault *f = open_fault(p);
    if (r.kind == pk_plain && !f) return plain(p);
    Guard g;
    if (f) {
        trace("fs", "fopen %s \"%s\" -> %s (fault)", p, mode, errno_name(f->err));
        errno = f->err;
        return nullptr;
    }
    if (r.kind == pk_uinput || r.kind == pk_i2c || r.kind == pk_mem || r.kind == pk_absent) {
        trace("fault", "%s opened through stdio: not modelled", p);
        errno = ENODEV;
        return nullptr;
    }
    FILE *fp = plain(r.path);
    int e = errno;
    trace("fs", "fopen %s \"%s\" -> %s", p, mode, fp ? "ok" : errno_name(e));
    errno = e;
    return fp;
}

int path_call(const char *p, int (*fn)(const char *, void *), void *arg) {
    Resolved r;
    resolve_path(p, r);
    if (const Fault *f = open_fault(p)) {
        errno = f->err;
        return -1;
    }
    return fn(r.path, arg);
}

void unmap_fd(int fd) {
    if (fd < 0 || fd >= fd_slots) return;
    fdname[fd] = 0;
    int idx = fdmap[fd] - 1;
    fdmap[fd] = 0;
    if (idx < 0) return;
    Proc *m = me();
    if (m && m->devrefs[idx]) --m->devrefs[idx];
    dev_unref(idx);
}

// ---- time ----

uint64_t vnow() { return ctx.b->clock; }

bool virtual_clock(clockid_t c) {
    return c == CLOCK_REALTIME || c == CLOCK_MONOTONIC || c == CLOCK_MONOTONIC_RAW ||
           c == CLOCK_REALTIME_COARSE || c == CLOCK_MONOTONIC_COARSE || c == CLOCK_BOOTTIME ||
           c == CLOCK_REALTIME_ALARM || c == CLOCK_BOOTTIME_ALARM || c == CLOCK_TAI;
}

int64_t clock_base_sec(clockid_t c) {
    return c == CLOCK_REALTIME || c == CLOCK_REALTIME_COARSE || c == CLOCK_REALTIME_ALARM || c == CLOCK_TAI
               ? epoch_sec
               : monotonic_base_sec;
}

void vclock(clockid_t c, int64_t *sec, long *nsec) {
    uint64_t t = vnow();
    *sec = clock_base_sec(c) + int64_t(t / 1000000000u);
    *nsec = long(t % 1000000000u);
}

// Sleep `ns` of virtual time; EINTR when a signal cut it short.
int vsleep(uint64_t ns, uint64_t *remaining) {
    Guard g;
    Proc *m = me();
    if (remaining) *remaining = 0;
    if (m->armed_sig && m->armed_at == during_sleep) {
        fire_armed(during_sleep);
        if (remaining) *remaining = ns;
        return EINTR;
    }
    check_page();
    Board &b = *ctx.b;
    uint64_t target = b.clock + ns;
    m->wake = target;
    m->state = p_sleeping;
    m->interrupted = 0;
    schedule();
    acquire();
    if (m->interrupted) {
        m->interrupted = 0;
        if (remaining) *remaining = target > b.clock ? target - b.clock : 0;
        return EINTR;
    }
    return 0;
}

// ---- exit ----

void record_exit(int status) {
    Proc *m = me();
    if (!active || !m || m->exit_recorded) return;
    sigset_t all;
    sigfillset(&all);
    real.sigprocmask(SIG_BLOCK, &all, nullptr);
    lock();
    acquire();
    check_captures();
    check_page();
    for (int fd = 0; fd < fd_slots; ++fd)
        if (fdmap[fd]) check_stray(fd);
    trace("exit", "status %d", status & 0xff);
    m->exit_recorded = 1;
    release_devrefs(*m);
    m->state = p_exiting;
    ctx.lock_depth = 1;
    unlock();
}

void exit_hook(int status, void *) {
    if (!active || !me()) return;
    fflush(nullptr);
    record_exit(status);
}

void publish_mask() {
    Proc *m = me();
    if (!m) return;
    sigset_t cur;
    if (real.sigprocmask(SIG_BLOCK, nullptr, &cur) != 0) return;
    uint64_t mask = 0;
    for (int s = 1; s <= 64; ++s)
        if (sigismember(&cur, s) == 1) mask |= uint64_t(1) << (s - 1);
    m->sigmask = mask;
}

void publish_action(int sig, sighandler_t h) {
    Proc *m = me();
    if (!m || sig < 1 || sig > 64) return;
    uint64_t bit = uint64_t(1) << (sig - 1);
    m->sighandled &= ~bit;
    m->sigignored &= ~bit;
    if (h == SIG_IGN)
        m->sigignored |= bit;
    else if (h != SIG_DFL)
        m->sighandled |= bit;
}

// ---- syslog ----

const char *prio_name(int p) {
    static const char *const n[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    return n[p & 7];
}

void do_vsyslog(int pri, const char *fmt, va_list ap) {
    int e = errno;
    if (!active || !me()) return;
    Guard g;
    Proc *m = me();
    char msg[1024];
    errno = e;
    vsnprintf(msg, sizeof msg, fmt, ap);
    if (!((1 << (pri & 7)) & m->logmask)) {
        trace("logctl", "masked %s %s", prio_name(pri), msg);
        return;
    }
    size_t len = strlen(msg);
    trace("log", "%s %.*s", prio_name(pri), int(len && msg[len - 1] == '\n' ? len - 1 : len), msg);
    if (m->logopt & LOG_PERROR) {
        char line[1200];
        const char *ident = m->ident[0] ? m->ident : program_invocation_short_name;
        int n = m->logopt & LOG_PID ? snprintf(line, sizeof line, "%s[%d]: %s", ident, int(getpid()), msg)
                                    : snprintf(line, sizeof line, "%s: %s", ident, msg);
        if (n > int(sizeof line) - 2) n = int(sizeof line) - 2;
        if (n == 0 || line[n - 1] != '\n') line[n++] = '\n';
        vb_write(2, line, size_t(n));
        wrote_std = true;
    }
}

}  // namespace

// ---- the write path, shared with the LOG_PERROR copy ----

static ssize_t vb_write(int fd, const void *buf, size_t n) {
    Dev *d = dev_of(fd);
    if (!d) return real.write(fd, buf, n);
    Guard g;
    long r;
    switch (d->kind) {
    case d_uinput:
        r = uinput_write(*d, buf, n);
        fire_armed(during_uinput);
        break;
    case d_i2c:
        r = i2c_transfer(*d, false, const_cast<void *>(buf), n);
        fire_armed(during_i2c);
        break;
    case d_mem:
        trace("fault", "write() of %zu bytes to /dev/mem", n);
        r = long(n);
        break;
    default:
        r = sysfs_write(*d, buf, n);
        break;
    }
    if (r < 0) {
        errno = int(-r);
        return -1;
    }
    return ssize_t(r);
}

namespace {
int do_ioctl(int fd, unsigned long req, void *argp, bool t64) {
    Dev *d = dev_of(fd);
    if (!d) {
        if (t64 && real.ioctl64) return real.ioctl64(fd, req, argp);
        return real.ioctl(fd, req, argp);
    }
    Guard g;
    unsigned long arg = reinterpret_cast<unsigned long>(argp);
    long r;
    switch (d->kind) {
    case d_uinput:
        r = uinput_ioctl(*d, req, arg);
        break;
    case d_i2c:
        r = i2c_ioctl(*d, req, arg);
        fire_armed(during_i2c);
        break;
    default:
        trace(dev_cat(d->kind), "ioctl 0x%lx -> ENOTTY", req);
        r = -ENOTTY;
        break;
    }
    if (r < 0) {
        errno = int(-r);
        return -1;
    }
    return int(r);
}

void *do_mmap(void *addr, size_t len, int prot, int flags, int fd, int64_t off, bool big) {
    // A sanitizer's start-up maps memory before this library's constructor has run.
    if (!real.mmap) resolve(real.mmap, "mmap");
    Dev *d = dev_of(fd);
    if (!d || d->kind != d_mem) {
        if (big && real.mmap64) return real.mmap64(addr, len, prot, flags, fd, off);
        return real.mmap(addr, len, prot, flags, fd, off_t(off));
    }
    Guard g;
    char what[128];
    snprintf(what, sizeof what, "mmap 0x%llx %zu %s%s %s%s", (unsigned long long)off, len,
             prot & PROT_READ ? "PROT_READ" : "", prot & PROT_WRITE ? "|PROT_WRITE" : "",
             flags & MAP_SHARED ? "MAP_SHARED" : "MAP_PRIVATE", flags & MAP_FIXED ? "|MAP_FIXED" : "");
    if (const Fault *f = fault_find(f_mmap)) {
        trace("mem", "%s -> %s (fault)", what, errno_name(f->err));
        errno = f->err;
        return MAP_FAILED;
    }
    if (uint64_t(off) != gpio_phys || len == 0 || len > 4096) {
        trace("mem", "%s -> EINVAL", what);
        trace("fault", "/dev/mem: only the GPIO block at 0x%llx, 4096 bytes, is modelled",
              (unsigned long long)gpio_phys);
        errno = EINVAL;
        return MAP_FAILED;
    }
    char path[512];
    snprintf(path, sizeof path, "%s/board", ctx.dir);
    int bfd = real.open(path, O_RDWR | O_CLOEXEC);
    void *m = MAP_FAILED;
    if (bfd >= 0) {
        m = real.mmap(addr, 4096, prot, flags, bfd, off_t(ctx.b->page_offset));
        int e = errno;
        real.close(bfd);
        errno = e;
    }
    int e = errno;
    trace("mem", "%s -> %s", what, m == MAP_FAILED ? errno_name(e) : "ok");
    errno = e;
    return m;
}

int do_lockf(int fd, int cmd, int64_t len, bool big) {
    int r = big && real.lockf64 ? real.lockf64(fd, cmd, len) : real.lockf(fd, cmd, off_t(len));
    if (!active || fd < 0 || fd >= fd_slots || !fdname[fd]) return r;
    int e = errno;
    Guard g;
    static const char *const cmds[] = {"F_ULOCK", "F_LOCK", "F_TLOCK", "F_TEST"};
    trace("fs", "lockf %s %s %lld -> %s", names[fdname[fd] - 1], cmd >= 0 && cmd < 4 ? cmds[cmd] : "?",
          (long long)len, r == 0 ? "ok" : errno_name(e));
    errno = e;
    return r;
}

int do_clock_nanosleep(clockid_t c, int flags, int64_t sec, long nsec, int64_t *rsec, long *rnsec) {
    if (nsec < 0 || nsec >= 1000000000L || sec < 0) return EINVAL;
    uint64_t ns = uint64_t(sec) * 1000000000u + uint64_t(nsec);
    if (flags & TIMER_ABSTIME) {
        int64_t ns_base = clock_base_sec(c) * 1000000000;
        int64_t target = int64_t(ns) - ns_base;
        ns = target > int64_t(vnow()) ? uint64_t(target) - vnow() : 0;
    }
    uint64_t rem = 0;
    int r = vsleep(ns, &rem);
    if (r && rsec && !(flags & TIMER_ABSTIME)) {
        *rsec = int64_t(rem / 1000000000u);
        *rnsec = long(rem % 1000000000u);
    }
    return r;
}

pid_t do_wait(pid_t pid, int *status, int options, struct rusage *ru) {
    auto call = [&](int *st) {
        return ru || !real.waitpid ? real.wait4(pid, st, options, ru) : real.waitpid(pid, st, options);
    };
    int st = 0;
    if (!active || !me()) return call(status);
    if (options & WNOHANG) {
        pid_t r = call(&st);
        if (r > 0) {
            Guard g;
            if (Proc *p = proc_by_pid(r)) {
                proc_ended(*p, st);
                if (ctx.b->holder == 0) schedule();
            }
        }
        if (status) *status = st;
        return r;
    }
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
    pid_t r = call(&st);
    int e = errno;
    real.sigprocmask(SIG_BLOCK, &all, nullptr);
    lock();
    ctx.lock_depth = d;
    if (r > 0)
        if (Proc *p = proc_by_pid(r)) proc_ended(*p, st);
    proc_make_ready(*m);
    acquire();
    unlock();
    real.sigprocmask(SIG_SETMASK, &old, nullptr);
    if (status) *status = st;
    errno = e;
    return r;
}

void init_cmdline_trace() {
    char buf[1024];
    int fd = real.open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = real.read(fd, buf, sizeof buf - 1);
    real.close(fd);
    if (n <= 0) return;
    buf[n] = 0;
    // argv[0] by its base name only: build directories differ.
    const char *a0 = buf;
    const char *base = strrchr(a0, '/');
    char line[1100];
    size_t k = size_t(snprintf(line, sizeof line, "%s", base ? base + 1 : a0));
    for (ssize_t i = ssize_t(strlen(a0)) + 1; i < n && k < sizeof line - 2;) {
        k += size_t(snprintf(line + k, sizeof line - k, " %s", buf + i));
        i += ssize_t(strlen(buf + i)) + 1;
    }
    trace("proc", "start %s", line);
}

__attribute__((constructor)) void vboard_init() {
    resolve(real.open, "open");
    resolve(real.open64, "open64");
    resolve(real.openat, "openat");
    resolve(real.openat64, "openat64");
    resolve(real.fopen, "fopen");
    resolve(real.fopen64, "fopen64");
    resolve(real.close, "close");
    resolve(real.dup, "dup");
    resolve(real.dup2, "dup2");
    resolve(real.dup3, "dup3");
    resolve(real.read, "read");
    resolve(real.write, "write");
    resolve(real.ioctl, "ioctl");
    resolve(real.ioctl64, "__ioctl_time64");
    resolve(real.mmap, "mmap");
    resolve(real.mmap64, "mmap64");
    resolve(real.stat, "stat");
    resolve(real.lstat, "lstat");
    resolve(real.stat64, "stat64");
    resolve(real.lstat64, "lstat64");
    resolve(real.stat64t, "__stat64_time64");
    resolve(real.lstat64t, "__lstat64_time64");
    resolve(real.access, "access");
    resolve(real.unlink, "unlink");
    resolve(real.chdir, "chdir");
    resolve(real.lockf, "lockf");
    resolve(real.lockf64, "lockf64");
    resolve(real.nanosleep, "nanosleep");
    resolve(real.clock_gettime, "clock_gettime");
    resolve(real.fork, "fork");
    resolve(real._exit, "_exit");
    resolve(real._Exit, "_Exit");
    resolve(real.getppid, "getppid");
    resolve(real.setsid, "setsid");
    resolve(real.kill, "kill");
    resolve(real.waitpid, "waitpid");
    resolve(real.wait4, "wait4");
    resolve(real.sigprocmask, "sigprocmask");
    resolve(real.sigaction, "sigaction");
    resolve(real.signal, "signal");
    resolve(real.perror, "perror");
    sys.open = real.open;
    sys.close = real.close;
    sys.read = real.read;
    sys.write = real.write;
    sys.nanosleep = real.nanosleep;
    sys.clock_gettime = reinterpret_cast<int (*)(int, struct timespec *)>(real.clock_gettime);
    sys.kill = real.kill;
    sys.sigprocmask = real.sigprocmask;
    sys.mmap = real.mmap;

    const char *dir = getenv("VBOARD_DIR");
    if (!dir || !*dir || !attach(dir)) return;
    if (const char *h = getenv("VBOARD_HOME"); h && h[0] == '/' && strlen(h) < sizeof home_prefix) {
        snprintf(home_prefix, sizeof home_prefix, "%s", h);
        home_len = strlen(home_prefix);
        while (home_len > 1 && home_prefix[home_len - 1] == '/') home_prefix[--home_len] = 0;
    }
    sigset_t all, old;
    sigfillset(&all);
    real.sigprocmask(SIG_BLOCK, &all, &old);
    lock();
    int32_t pid = getpid();
    Proc *p = proc_by_pid(pid);
    for (int i = 0; !p && i < 500; ++i) {
        unlock();
        real_sleep_us(10000);
        lock();
        p = proc_by_pid(pid);
    }
    if (!p) {
        char label[label_len];
        snprintf(label, sizeof label, "x%d", int(ctx.b->nprocs + 1));
        p = proc_register(pid, label, 1, p_ready);
    }
    if (!p) {
        unlock();
        real.sigprocmask(SIG_SETMASK, &old, nullptr);
        return;
    }
    ctx.self = int(p - ctx.b->procs);
    active = true;
    acquire();
    init_cmdline_trace();
    unlock();
    real.sigprocmask(SIG_SETMASK, &old, nullptr);
    publish_mask();
    on_exit(exit_hook, nullptr);
}

}  // namespace

// ---- the interposed names ----

extern "C" {

int open(const char *p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = va_mode(flags, ap);
    va_end(ap);
    return do_open(AT_FDCWD, p, flags, m, false);
}
int open64(const char *p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = va_mode(flags, ap);
    va_end(ap);
    return do_open(AT_FDCWD, p, flags | O_LARGEFILE, m, false);
}
int __open_2(const char *p, int flags) { return do_open(AT_FDCWD, p, flags, 0, false); }
int __open64_2(const char *p, int flags) { return do_open(AT_FDCWD, p, flags | O_LARGEFILE, 0, false); }
int openat(int dfd, const char *p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = va_mode(flags, ap);
    va_end(ap);
    return do_open(dfd, p, flags, m, true);
}
int openat64(int dfd, const char *p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = va_mode(flags, ap);
    va_end(ap);
    return do_open(dfd, p, flags | O_LARGEFILE, m, true);
}
int __openat_2(int dfd, const char *p, int flags) { return do_open(dfd, p, flags, 0, true); }
int __openat64_2(int dfd, const char *p, int flags) { return do_open(dfd, p, flags | O_LARGEFILE, 0, true); }

FILE *fopen(const char *p, const char *mode) { return do_fopen(p, mode, false); }
FILE *fopen64(const char *p, const char *mode) { return do_fopen(p, mode, true); }

int close(int fd) {
    if (!active) return real.close(fd);
    if (is_own_fd(fd)) return 0;
    if (fd >= 0 && fd < fd_slots && (fdmap[fd] || fdname[fd])) {
        Guard g;
        check_stray(fd);
        if (Dev *d = dev_of(fd); d && (d->kind == d_uinput || d->kind == d_i2c || d->kind == d_mem))
            trace(dev_cat(d->kind), "close fd %d", fd);
        unmap_fd(fd);
        return real.close(fd);
    }
    return real.close(fd);
}

int dup(int fd) {
    int r = real.dup(fd);
    if (active && r >= 0 && r < fd_slots && fd >= 0 && fd < fd_slots) {
        if (fdmap[fd]) map_fd(r, fdmap[fd] - 1);
        fdname[r] = fdname[fd];
    }
    return r;
}

namespace {
int do_dup2(int fd, int nfd, int flags, bool three) {
    if (active && is_own_fd(nfd)) {
        errno = EBUSY;
        return -1;
    }
    int r = three ? real.dup3(fd, nfd, flags) : real.dup2(fd, nfd);
    if (!active || r < 0 || r >= fd_slots || fd == nfd) return r;
    int e = errno;
    Guard g;
    unmap_fd(r);
    if (fd >= 0 && fd < fd_slots) {
        if (fdmap[fd]) map_fd(r, fdmap[fd] - 1);
        fdname[r] = fdname[fd];
    }
    errno = e;
    return r;
}
}  // namespace

int dup2(int fd, int nfd) { return do_dup2(fd, nfd, 0, false); }
int dup3(int fd, int nfd, int flags) { return do_dup2(fd, nfd, flags, true); }

ssize_t write(int fd, const void *buf, size_t n) { return vb_write(fd, buf, n); }

ssize_t read(int fd, void *buf, size_t n) {
    Dev *d = dev_of(fd);
    if (!d || (d->kind != d_uinput && d->kind != d_i2c && d->kind != d_mem)) return real.read(fd, buf, n);
    Guard g;
    long r;
    if (d->kind == d_i2c) {
        r = i2c_transfer(*d, true, buf, n);
        fire_armed(during_i2c);
    } else if (d->kind == d_uinput) {
        trace("uinput", "read %zu -> EAGAIN (force feedback is not modelled)", n);
        r = -EAGAIN;
    } else {
        trace("fault", "read() of %zu bytes from /dev/mem", n);
        r = -EINVAL;
    }
    if (r < 0) {
        errno = int(-r);
        return -1;
    }
    return ssize_t(r);
}

int ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return do_ioctl(fd, req, arg, false);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    return do_mmap(addr, len, prot, flags, fd, int64_t(off), false);
}
void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) {
    return do_mmap(addr, len, prot, flags, fd, int64_t(off), true);
}

int stat(const char *p, struct stat *st) {
    return path_call(p, reinterpret_cast<int (*)(const char *, void *)>(real.stat), st);
}
int lstat(const char *p, struct stat *st) {
    return path_call(p, reinterpret_cast<int (*)(const char *, void *)>(real.lstat), st);
}
int stat64(const char *p, struct stat64 *st) { return path_call(p, real.stat64, st); }
int lstat64(const char *p, struct stat64 *st) { return path_call(p, real.lstat64, st); }

int access(const char *p, int mode) {
    Resolved r;
    resolve_path(p, r);
    if (const Fault *f = open_fault(p)) {
        errno = f->err;
        return -1;
    }
    return real.access(r.path, mode);
}

// unlink and chdir: a redirected path goes to the run directory, a fault
// answers in its place, and both are traced under `what`.
static int traced_path_call(const char *what, const char *p, int (*call)(const char *)) {
    Resolved r;
    resolve_path(p, r);
    const Fault *f = open_fault(p);
    if (r.kind == pk_plain && !f) return call(p);
    Guard g;
    if (f) {
        trace("fs", "%s %s -> %s (fault)", what, p, errno_name(f->err));
        errno = f->err;
        return -1;
    }
    int rc = call(r.path);
    int e = errno;
    trace("fs", "%s %s -> %s", what, p, rc == 0 ? "ok" : errno_name(e));
    errno = e;
    return rc;
}

int unlink(const char *p) { return traced_path_call("unlink", p, real.unlink); }

int chdir(const char *p) { return traced_path_call("chdir", p, real.chdir); }

int lockf(int fd, int cmd, off_t len) { return do_lockf(fd, cmd, int64_t(len), false); }
int lockf64(int fd, int cmd, off64_t len) { return do_lockf(fd, cmd, int64_t(len), true); }

int usleep(useconds_t us) {
    if (!active || !me()) {
        struct timespec ts = {time_t(us / 1000000), long(us % 1000000) * 1000};
        return real.nanosleep(&ts, nullptr);
    }
    if (vsleep(uint64_t(us) * 1000u, nullptr) == EINTR) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

unsigned int sleep(unsigned int s) {
    if (!active || !me()) {
        struct timespec ts = {time_t(s), 0};
        real.nanosleep(&ts, &ts);
        return 0;
    }
    uint64_t rem = 0;
    if (vsleep(uint64_t(s) * 1000000000u, &rem) == EINTR)
        return unsigned(rem / 1000000000u + (rem % 1000000000u >= 500000000u ? 1 : 0));
    return 0;
}

int nanosleep(const struct timespec *req, struct timespec *rem) {
    if (!active || !me()) return real.nanosleep(req, rem);
    if (!req) {
        errno = EINVAL;
        return -1;
    }
    int64_t rs = 0;
    long rn = 0;
    // A relative sleep: the same as clock_nanosleep's, with the errno convention.
    const int r = do_clock_nanosleep(CLOCK_MONOTONIC, 0, int64_t(req->tv_sec), req->tv_nsec, &rs, &rn);
    if (r == EINTR && rem) {
        rem->tv_sec = time_t(rs);
        rem->tv_nsec = rn;
    }
    if (r != 0) {
        errno = r;
        return -1;
    }
    return 0;
}

int clock_nanosleep(clockid_t c, int flags, const struct timespec *req, struct timespec *rem) {
    if (!active || !me() || !virtual_clock(c)) {
        auto fn = reinterpret_cast<int (*)(clockid_t, int, const struct timespec *, struct timespec *)>(
            dlsym(RTLD_NEXT, "clock_nanosleep"));
        return fn ? fn(c, flags, req, rem) : ENOSYS;
    }
    int64_t rs = 0;
    long rn = 0;
    int r = do_clock_nanosleep(c, flags, int64_t(req->tv_sec), req->tv_nsec, &rs, &rn);
    if (r == EINTR && rem) {
        rem->tv_sec = time_t(rs);
        rem->tv_nsec = rn;
    }
    return r;
}

int gettimeofday(struct timeval *tv, void *tz) {
    if (!active) {
        auto fn = reinterpret_cast<int (*)(struct timeval *, void *)>(dlsym(RTLD_NEXT, "gettimeofday"));
        return fn(tv, tz);
    }
    struct timeval *volatile out = tv;  // declared non-null, yet callers pass null
    if (out) {
        int64_t s;
        long ns;
        vclock(CLOCK_REALTIME, &s, &ns);
        out->tv_sec = time_t(s);
        out->tv_usec = suseconds_t(ns / 1000);
    }
    if (tz) memset(tz, 0, sizeof(struct timezone));
    return 0;
}

int clock_gettime(clockid_t c, struct timespec *ts) {
    if (!active || !virtual_clock(c)) return real.clock_gettime(c, ts);
    int64_t s;
    long ns;
    vclock(c, &s, &ns);
    ts->tv_sec = time_t(s);
    ts->tv_nsec = ns;
    return 0;
}

time_t time(time_t *t) {
    if (!active) {
        auto fn = reinterpret_cast<time_t (*)(time_t *)>(dlsym(RTLD_NEXT, "time"));
        return fn(t);
    }
    time_t v = time_t(epoch_sec + int64_t(vnow() / 1000000000u));
    if (t) *t = v;
    return v;
}

pid_t fork(void) {
    if (!active || !me()) return real.fork();
    Guard g;
    if (const Fault *f = fault_find(f_fork)) {
        trace("proc", "fork -> %s (fault)", errno_name(f->err));
        errno = f->err;
        return -1;
    }
    check_page();
    Proc *m = me();
    char label[label_len + 16];
    snprintf(label, sizeof label, "%s.%u", m->label, m->forks + 1);
    int depth = ctx.lock_depth;
    ctx.lock_depth = 1;
    unlock();
    pid_t pid = real.fork();
    int e = errno;
    if (pid == 0) {
        // The child waits until its parent has entered it in the board.
        ctx.self = -1;
        ctx.lock_depth = 0;
        lock();
        int32_t self = getpid();
        Proc *p = proc_by_pid(self);
        for (int i = 0; !p && i < 1000; ++i) {
            unlock();
            real_sleep_us(1000);
            lock();
            p = proc_by_pid(self);
        }
        ctx.lock_depth = depth;
        if (p) {
            ctx.self = int(p - ctx.b->procs);
            acquire();
        } else {
            active = false;
        }
        return 0;
    }
    lock();
    ctx.lock_depth = depth;
    if (pid < 0) {
        trace("proc", "fork -> %s", errno_name(e));
        errno = e;
        return -1;
    }
    m->forks++;
    Proc *c = proc_register(pid, label, m->cmd, p_ready);
    if (c) {
        memcpy(c->devrefs, m->devrefs, sizeof c->devrefs);
        c->logopen = m->logopen;
        c->logopt = m->logopt;
        c->logfac = m->logfac;
        c->logmask = m->logmask;
        memcpy(c->ident, m->ident, sizeof c->ident);
        c->sigmask = m->sigmask;
        c->sighandled = m->sighandled;
        c->sigignored = m->sigignored;
    }
    trace("proc", "fork -> %s", label);
    return pid;
}

void _exit(int status) {
    record_exit(status);
    real._exit(status);
    __builtin_unreachable();
}
void _Exit(int status) {
    record_exit(status);
    real._exit(status);
    __builtin_unreachable();
}

pid_t getppid(void) {
    if (active && fault_find(f_ppid1)) {
        Guard g;
        trace("proc", "getppid -> 1 (fault)");
        return 1;
    }
    return real.getppid();
}

pid_t setsid(void) {
    if (!active || !me()) return real.setsid();
    Guard g;
    if (const Fault *f = fault_find(f_setsid)) {
        trace("proc", "setsid -> %s (fault)", errno_name(f->err));
        errno = f->err;
        return -1;
    }
    pid_t r = real.setsid();
    int e = errno;
    trace("proc", "setsid -> %s", r < 0 ? errno_name(e) : "ok");
    errno = e;
    return r;
}

int kill(pid_t pid, int sig) {
    if (!active || !me()) return real.kill(pid, sig);
    Guard g;
    Proc *t = pid > 0 ? proc_by_pid(pid) : nullptr;
    if (t && sig != 0 && t->state != p_dead && t->state != p_exiting) {
        deliver_signal(*t, sig, "kill");
        return 0;
    }
    if (sig != 0 && !t) {
        // The board never lets a run signal a process outside it.
        trace("fault", "kill %d %s: not a process of this run", int(pid), signal_name(sig));
        errno = EPERM;
        return -1;
    }
    int r = real.kill(pid, sig);
    int e = errno;
    if (sig != 0) trace("signal", "kill %d %s -> %s", int(pid), signal_name(sig), r == 0 ? "ok" : errno_name(e));
    errno = e;
    return r;
}

pid_t waitpid(pid_t pid, int *st, int options) { return do_wait(pid, st, options, nullptr); }
pid_t wait(int *st) { return do_wait(-1, st, 0, nullptr); }
pid_t wait4(pid_t pid, int *st, int options, struct rusage *ru) { return do_wait(pid, st, options, ru); }

int sigprocmask(int how, const sigset_t *set, sigset_t *old) {
    int r = real.sigprocmask(how, set, old);
    if (active && r == 0 && set) publish_mask();
    return r;
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
    int r = real.sigaction(sig, act, old);
    if (active && r == 0 && act) publish_action(sig, act->sa_handler);
    return r;
}

sighandler_t signal(int sig, sighandler_t h) {
    sighandler_t r = real.signal(sig, h);
    if (active && r != SIG_ERR) publish_action(sig, h);
    return r;
}

void openlog(const char *ident, int opt, int fac) {
    if (!active || !me()) return;
    Guard g;
    Proc *m = me();
    snprintf(m->ident, sizeof m->ident, "%s", ident ? ident : "");
    m->logopt = opt;
    m->logfac = fac;
    m->logopen = 1;
    static const struct {
        int bit;
        const char *name;
    } opts[] = {{LOG_PID, "LOG_PID"}, {LOG_CONS, "LOG_CONS"}, {LOG_ODELAY, "LOG_ODELAY"},
                {LOG_NDELAY, "LOG_NDELAY"}, {LOG_NOWAIT, "LOG_NOWAIT"}, {LOG_PERROR, "LOG_PERROR"}};
    char ot[128] = "";
    size_t k = 0;
    for (const auto &o : opts)
        if ((opt & o.bit) && k < sizeof ot) k += size_t(snprintf(ot + k, sizeof ot - k, "%s%s", k ? "|" : "", o.name));
    trace("logctl", "openlog \"%s\" %s facility %d", m->ident, k ? ot : "0", fac >> 3);
}

int setlogmask(int mask) {
    if (!active || !me()) return 0xff;
    Guard g;
    Proc *m = me();
    int old = m->logmask;
    if (mask != 0) m->logmask = mask;
    trace("logctl", "setlogmask 0x%02x -> 0x%02x", unsigned(mask), unsigned(old));
    return old;
}

void closelog(void) {
    if (!active || !me()) return;
    Guard g;
    me()->logopen = 0;
    me()->ident[0] = 0;
    trace("logctl", "closelog");
}

void vsyslog(int pri, const char *fmt, va_list ap) { do_vsyslog(pri, fmt, ap); }
void syslog(int pri, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    do_vsyslog(pri, fmt, ap);
    va_end(ap);
}
void __syslog_chk(int pri, int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    do_vsyslog(pri, fmt, ap);
    va_end(ap);
}
void __vsyslog_chk(int pri, int, const char *fmt, va_list ap) { do_vsyslog(pri, fmt, ap); }

void perror(const char *s) {
    if (!active || !me()) {
        real.perror(s);
        return;
    }
    Guard g;
    real.perror(s);
    wrote_std = true;
}

// 32-bit builds with 64-bit time: the same calls under their time64 names.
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

int __ioctl_time64(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return do_ioctl(fd, req, arg, true);
}

int __nanosleep64(const vb_ts64 *req, vb_ts64 *rem) {
    if (!active || !me()) {
        auto fn = reinterpret_cast<int (*)(const vb_ts64 *, vb_ts64 *)>(dlsym(RTLD_NEXT, "__nanosleep64"));
        return fn ? fn(req, rem) : -1;
    }
    if (!req) {
        errno = EINVAL;
        return -1;
    }
    int64_t rs = 0;
    long rn = 0;
    const int r = do_clock_nanosleep(CLOCK_MONOTONIC, 0, req->sec, long(req->nsec), &rs, &rn);
    if (r == EINTR && rem) {
        rem->sec = rs;
        rem->nsec = int32_t(rn);
        rem->pad = 0;
    }
    if (r != 0) {
        errno = r;
        return -1;
    }
    return 0;
}

int __clock_nanosleep_time64(clockid_t c, int flags, const vb_ts64 *req, vb_ts64 *rem) {
    if (!active || !me() || !virtual_clock(c)) {
        auto fn = reinterpret_cast<int (*)(clockid_t, int, const vb_ts64 *, vb_ts64 *)>(
            dlsym(RTLD_NEXT, "__clock_nanosleep_time64"));
        return fn ? fn(c, flags, req, rem) : ENOSYS;
    }
    int64_t rs = 0;
    long rn = 0;
    int r = do_clock_nanosleep(c, flags, req->sec, req->nsec, &rs, &rn);
    if (r == EINTR && rem) {
        rem->sec = rs;
        rem->nsec = int32_t(rn);
        rem->pad = 0;
    }
    return r;
}

int __clock_gettime64(clockid_t c, vb_ts64 *ts) {
    if (!active || !virtual_clock(c)) {
        auto fn = reinterpret_cast<int (*)(clockid_t, vb_ts64 *)>(dlsym(RTLD_NEXT, "__clock_gettime64"));
        return fn ? fn(c, ts) : -1;
    }
    int64_t s;
    long ns;
    vclock(c, &s, &ns);
    ts->sec = s;
    ts->nsec = int32_t(ns);
    ts->pad = 0;
    return 0;
}

int __gettimeofday64(vb_tv64 *tv, void *tz) {
    if (!active) {
        auto fn = reinterpret_cast<int (*)(vb_tv64 *, void *)>(dlsym(RTLD_NEXT, "__gettimeofday64"));
        return fn ? fn(tv, tz) : -1;
    }
    if (tv) {
        int64_t s;
        long ns;
        vclock(CLOCK_REALTIME, &s, &ns);
        tv->sec = s;
        tv->usec = ns / 1000;
    }
    if (tz) memset(tz, 0, sizeof(struct timezone));
    return 0;
}

int64_t __time64(int64_t *t) {
    if (!active) {
        auto fn = reinterpret_cast<int64_t (*)(int64_t *)>(dlsym(RTLD_NEXT, "__time64"));
        return fn ? fn(t) : -1;
    }
    int64_t v = epoch_sec + int64_t(vnow() / 1000000000u);
    if (t) *t = v;
    return v;
}

int __stat64_time64(const char *p, void *st) { return path_call(p, real.stat64t, st); }
int __lstat64_time64(const char *p, void *st) { return path_call(p, real.lstat64t, st); }
#endif

}  // extern "C"
