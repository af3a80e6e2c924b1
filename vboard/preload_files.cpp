// SPDX-License-Identifier: MIT
// Files and redirects: the fixed paths the program names (configuration,
// lock file, /tmp, HOME, sysfs) go to the run directory; faults answer opens.
#include "preload.h"

using namespace vb;
using namespace vb::pl;

namespace vb::pl {

// Sends the fixed paths a program names into the run directory and keeps track of the descriptors
// that come back. A path goes through resolve_path(), which gives its kind and real target, and
// open_fault(), which may give an error to answer instead; a plain path without a fault goes to
// the real call untraced. Opened descriptors are noted in fdmap, fdname and fdpipe, which the
// read, write, poll and lock wrappers consult, and closing clears the notes before the number can
// be reused. Prefixes match whole path components, so "/tmpx" does not count as lying under
// "/tmp".
bool starts(const char *s, const char *prefix, size_t n) {
    return strncmp(s, prefix, n) == 0 && (s[n] == 0 || s[n] == '/');
}

// Leaves r.path usable in every case: it starts as the caller's own path and changes only on a
// redirect. Relative and null paths, and all paths while the library is inactive, stay pk_plain.
void resolve_path(const char *p, Resolved &r) {
    r.path = p;
    if (!active || !p || p[0] != '/') return;
    auto redirect = [&](const char *to, const char *rest, PathKind k) {
        snprintf(r.buf, sizeof r.buf, "%s/%s%s", ctx.dir, to, rest);
        r.path = r.buf;
        r.kind = k;
    };
    // Known nodes are matched before the prefixes below, which would otherwise mark them absent
    // too. What is left under those prefixes is a bus or chip the board does not know, and opening
    // it gives ENOENT.
    if ((r.node = node_by_path(p))) {
        r.kind = pk_node;
    } else if (strncmp(p, "/dev/i2c-", 9) == 0 || strncmp(p, "/dev/gpiochip", 13) == 0 ||
               strcmp(p, "/dev/input/uinput") == 0) {
        r.kind = pk_absent;
    } else if (starts(p, "/proc/device-tree", 17)) {
        redirect("proc/device-tree", p + 17, pk_devtree);
    } else if (starts(p, "/sys/class/gpio", 15)) {
        const char *rest = p + 15;
        // Everything under the directory is redirected as pk_gpio_other first; the tests below
        // only narrow the kind and leave the path alone.
        redirect("sys/class/gpio", rest, pk_gpio_other);
        unsigned num = 0;
        char tail[64] = {};
        if (strcmp(rest, "/export") == 0) {
            r.kind = pk_export;
        } else if (strcmp(rest, "/unexport") == 0) {
            r.kind = pk_unexport;
        } else if (sscanf(rest, "/gpio%u/%63s", &num, tail) == 2) {
            // The number in the path is a sysfs number, so with a gpio_base of 512 "gpio529" is
            // pin 17. The result can fall outside 0..31 and must be checked before it indexes a
            // pin table.
            r.pin = int(num) - ctx.b->gpio_base;
            r.kind = strcmp(tail, "direction") == 0 ? pk_direction
                     : strcmp(tail, "edge") == 0    ? pk_gpio_edge
                     : strcmp(tail, "value") == 0   ? pk_gpio_value
                                                    : pk_gpio_other;
        }
    } else if (strcmp(p, "/etc/morvex.conf") == 0) {
        redirect("etc/morvex.conf", "", pk_redirect);
    } else if (strcmp(p, "/tmp/morvex.pid") == 0) {
        redirect("tmp/morvex.pid", "", pk_redirect);
    } else if (strcmp(p, "/tmp") == 0 || strcmp(p, "/tmp/") == 0) {
        // Only the directory itself and the pid file above are redirected; another file named by
        // its full path under /tmp stays plain.
        redirect("tmp", "", pk_redirect);
    } else if (home_len && starts(p, home_prefix, home_len)) {
        // The rest keeps its leading slash: with the prefix "/home/u", "/home/u/.rc" becomes
        // "home/.rc" in the run directory.
        redirect("home", p + home_len, pk_redirect);
    }
}

// Null means no fault applies. The result is a pointer, so the answer for a hidden /proc is a
// static object that outlives the call.
const Fault *open_fault(const char *p) {
    if (!active || !p || !ctx.b->nfaults) return nullptr;
    // Without /proc only the board's own device tree is left below it.
    static const Fault no_proc = [] {
        Fault f{};
        f.kind = f_open;
        f.err = ENOENT;
        f.arg = -1;
        return f;
    }();
    if (starts(p, "/proc", 5) && !starts(p, "/proc/device-tree", 17) && fault_find(f_noproc)) return &no_proc;
    return fault_find(f_open, -1, p);
}

// fdname holds the index plus one, so 0 can mean unnamed. A path seen before shares its entry;
// once the 32 entries are used, a new path gets none and its descriptor is left out of the lockf
// trace.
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

// Builds the text for the trace: O_WRONLY | O_CREAT with mode 0644 reads "O_WRONLY|O_CREAT 0644".
// The mode appears only with O_CREAT.
void flag_text(int flags, mode_t mode, char *out, size_t cap) {
    int acc = flags & O_ACCMODE;
    size_t k = size_t(snprintf(out, cap, "%s", acc == O_RDONLY ? "O_RDONLY" : acc == O_WRONLY ? "O_WRONLY" : "O_RDWR"));
    struct F {
        int bit;
        const char *name;
    };
    static const F fl[] = {{O_CREAT, "O_CREAT"},       {O_EXCL, "O_EXCL"},         {O_TRUNC, "O_TRUNC"},
                           {O_APPEND, "O_APPEND"},     {O_NONBLOCK, "O_NONBLOCK"}, {O_SYNC, "O_SYNC"},
                           {O_NOFOLLOW, "O_NOFOLLOW"}, {O_CLOEXEC, "O_CLOEXEC"},   {O_NOCTTY, "O_NOCTTY"}};
    // All bits of a flag must be set, because on Linux O_SYNC includes the bit of O_DSYNC and a
    // plain `&` would report either as O_SYNC. The test of k comes before cap - k, which would
    // wrap round once the text has been cut.
    for (const auto &f : fl)
        if ((flags & f.bit) == f.bit && k < cap) k += size_t(snprintf(out + k, cap - k, "|%s", f.name));
    if ((flags & O_CREAT) && k < cap) snprintf(out + k, cap - k, " 0%03o", unsigned(mode) & 07777);
}

// Each mapped descriptor adds one to this process's count for the device, so a duplicate holds the
// device as well; unmap_fd() takes the count back.
void map_fd(int fd, int idx) {
    if (fd < 0 || fd >= fd_slots || idx < 0) return;
    fdmap[fd] = int8_t(idx + 1);
    if (me()) ++me()->devrefs[idx];
}

// Name and pipe mark go even when no device is mapped, since the kernel will hand the same number
// out again. An empty fdmap slot gives idx -1 and ends here without touching a count.
void unmap_fd(int fd) {
    if (fd < 0 || fd >= fd_slots) return;
    fdname[fd] = 0;
    fdpipe[fd] = 0;
    int idx = fdmap[fd] - 1;
    fdmap[fd] = 0;
    if (idx < 0) return;
    Proc *m = me();
    if (m && m->devrefs[idx]) --m->devrefs[idx];
    dev_unref(idx);
}

}  // namespace vb::pl

namespace {

// Answers in a fixed order: a fault first, then a device node or absent path, then a real open of
// the redirected file. Plain paths leave before the guard, so ordinary file traffic never waits
// for the board.
int answer_open(int dirfd, const char *p, int flags, mode_t mode, bool at) {
    auto plain = [&](const char *path) {
        if (at) return real.openat(dirfd, path, flags, mode);
        return real.open(path, flags, mode);
    };
    count_call(ck_open);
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
    case pk_node:
        // dev_open() creates the backing file, maps the descriptor and traces the open itself, so
        // nothing below applies to a node.
        if (node_present(*r.node)) return dev_open(*r.node, p, flags, mode);
        // A chip the model lacks is missing under its own category, so older traces stay as they were.
        trace(r.node->kind == d_gpiochip ? r.node->cat : "fs", "open %s %s -> ENOENT", p, ft);
        errno = ENOENT;
        return -1;
    case pk_absent:
        trace("fs", "open %s %s -> ENOENT", p, ft);
        errno = ENOENT;
        return -1;
    default:
        break;
    }
    // Only absolute paths get this far, and openat() ignores its directory for those, so dirfd is
    // not needed.
    fd = real.open(r.path, flags, mode);
    const char *cat = r.kind == pk_devtree ? "devtree" : "fs";
    if (fd < 0) {
        trace(cat, "open %s %s -> %s", p, ft, errno_name(errno));
        return -1;
    }
    trace(cat, "open %s %s -> fd %d", p, ft, fd);
    remember_name(fd, p);
    // GPIO sysfs files also get a board device, which is how vb_write() recognises them and passes
    // the bytes to the model instead of the file. Configuration, home and device tree files stay
    // ordinary descriptors with a name.
    if (r.kind == pk_export || r.kind == pk_unexport || r.kind == pk_direction || r.kind == pk_gpio_other ||
        r.kind == pk_gpio_edge || r.kind == pk_gpio_value) {
        int idx = dev_new(r.kind == pk_export       ? d_export
                          : r.kind == pk_unexport   ? d_unexport
                          : r.kind == pk_direction  ? d_direction
                          : r.kind == pk_gpio_edge  ? d_gpio_edge
                          : r.kind == pk_gpio_value ? d_gpio_value
                                                    : d_gpio_other);
        if (idx >= 0) {
            Dev &d = ctx.b->devs[idx];
            d.pin = int16_t(r.pin);
            // An open value file has seen every edge so far, as the kernel's open does.
            if (d.kind == d_gpio_value && r.pin >= 0 && r.pin < 32) d.noted = ctx.b->edges.notes[r.pin];
            map_fd(fd, idx);
        }
    }
    return fd;
}

// The call signal fires after answer_open() has returned and released its guard, and it is matched
// against the path the program gave, not the redirected one.
int do_open(int dirfd, const char *p, int flags, mode_t mode, bool at) {
    int fd = answer_open(dirfd, p, flags, mode, at);
    at_call(c_open, -1, p);
    return fd;
}

// The caller passes a mode only with certain flags; without their bits no argument is read and the
// mode is 0.
mode_t va_mode(int flags, va_list ap) {
    if (flags & (O_CREAT | O_TMPFILE)) return mode_t(va_arg(ap, int));
    return 0;
}

FILE *answer_fopen(const char *p, const char *mode, bool big) {
    auto plain = [&](const char *path) {
        return big && real.fopen64 ? real.fopen64(path, mode) : real.fopen(path, mode);
    };
    count_call(ck_fopen);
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
    // A stdio stream writes from inside the C library, past the write() wrapper, so the board
    // would not see the bytes. Device nodes are therefore refused with ENODEV and a fault line.
    if (r.kind == pk_node || r.kind == pk_absent) {
        trace("fault", "%s opened through stdio: not modelled", p);
        errno = ENODEV;
        return nullptr;
    }
    FILE *fp = plain(r.path);
    trace("fs", "fopen %s \"%s\" -> %s", p, mode, fp ? "ok" : errno_name(errno));
    return fp;
}

FILE *do_fopen(const char *p, const char *mode, bool big) {
    FILE *fp = answer_fopen(p, mode, big);
    at_call(c_fopen, -1, p);
    return fp;
}

// Shared by the stat family; the buffer is passed as void * because the layouts differ and only
// the real call looks inside. While inactive, the path is unchanged and no fault is found, so the
// call passes straight through.
int path_call(const char *p, int (*fn)(const char *, void *), void *arg) {
    count_call(ck_stat);
    Resolved r;
    resolve_path(p, r);
    if (const Fault *f = open_fault(p)) {
        errno = f->err;
        return -1;
    }
    return fn(r.path, arg);
}

int do_lockf(int fd, int cmd, int64_t len, bool big) {
    count_call(ck_lockf);
    // The lock is taken before the guard: F_LOCK can block, and holding the board meanwhile would
    // keep the process that owns the lock from going on to release it.
    int r = big && real.lockf64 ? real.lockf64(fd, cmd, len) : real.lockf(fd, cmd, off_t(len));
    if (active && fd >= 0 && fd < fd_slots && fdname[fd]) {
        Guard g;
        static const char *const cmds[] = {"F_ULOCK", "F_LOCK", "F_TLOCK", "F_TEST"};
        trace("fs", "lockf %s %s %lld -> %s", names[fdname[fd] - 1], cmd >= 0 && cmd < 4 ? cmds[cmd] : "?",
              (long long)len, r == 0 ? "ok" : errno_name(errno));
    }
    at_call(c_lockf, fd);
    return r;
}

// The write end of a pipe of the program's, closed: a process of the run
// blocked reading that pipe wakes in real time, and virtual time must not run on
// meanwhile, so the closer waits (at most a second) until it is ready.
int close_pipe_end(int fd) {
    struct stat st {};
    // Access mode and inode are read while the descriptor is still open. A read end leaves ino at
    // 0 and skips the wait.
    const bool writer = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY;
    const uint32_t ino = writer && fstat(fd, &st) == 0 ? uint32_t(st.st_ino) : 0;
    fdpipe[fd] = 0;
    // The real close comes before the guard and the wait, since it is what lets the blocked reader
    // see the end of the pipe.
    const int r = real.close(fd);
    if (ino == 0) return r;
    const int e = errno;
    Guard g;
    Board &b = B();
    const uint64_t until = real_ns() + 1000000000u;
    for (;;) {
        bool waiting = false;
        for (uint32_t i = 0; i < b.nprocs; ++i) {
            const Proc &p = b.procs[i];
            // answer_read() stores the inode in pipe_read before it blocks and clears it on
            // waking. If another write end is still open, the reader stays blocked and the time
            // limit ends the loop.
            waiting = waiting || (&p != me() && p.state == p_blocked && p.pipe_read == ino);
        }
        if (!waiting || real_ns() > until) break;
        // The reader needs the lock to mark itself ready, so the whole nesting depth is released
        // for the 50 us sleep and then restored.
        const int d = unlock_all();
        real_sleep_us(50);
        relock(d);
    }
    errno = e;
    return r;
}

int close_answer(int fd) {
    if (fd >= 0 && fd < fd_slots && fdpipe[fd] && active && me()) return close_pipe_end(fd);
    if (fd >= 0 && fd < fd_slots) fdpipe[fd] = 0;
    // Descriptors the tables do not know are closed without the guard, which keeps a sweep over
    // thousands of numbers cheap.
    if (fd < 0 || fd >= fd_slots || !(fdmap[fd] || fdname[fd])) return real.close(fd);
    Guard g;
    // The stray check needs both the open descriptor and its mapping, so it runs first. The
    // mapping goes before the real close, after which the number may be given out again.
    check_stray(fd);
    if (Dev *d = dev_of(fd); d && node_of(d->kind)) trace(dev_cat(d->kind), "close fd %d", fd);
    unmap_fd(fd);
    return real.close(fd);
}

int do_dup2(int fd, int nfd, int flags, bool three) {
    count_call(ck_dup);
    // Overwriting one of the board's own descriptors would cut this process off from the board, so
    // the program gets EBUSY.
    if (active && is_own_fd(nfd)) {
        errno = EBUSY;
        return -1;
    }
    int r = three ? real.dup3(fd, nfd, flags) : real.dup2(fd, nfd);
    // With fd == nfd nothing was closed, and unmapping would drop a device still in use.
    if (!active || r < 0 || r >= fd_slots || fd == nfd) return r;
    Guard g;
    // dup2() silently closed whatever was at this number, so its old device reference and name go
    // before the new ones are copied in.
    unmap_fd(r);
    if (fd >= 0 && fd < fd_slots) {
        if (fdmap[fd]) map_fd(r, fdmap[fd] - 1);
        fdname[r] = fdname[fd];
    }
    return r;
}

// unlink and chdir: a redirected path goes to the run directory, a fault
// answers in its place, and both are traced under `what`.
int traced_path_call(const char *what, const char *p, int (*call)(const char *)) {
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
    trace("fs", "%s %s -> %s", what, p, rc == 0 ? "ok" : errno_name(errno));
    return rc;
}

}  // namespace

namespace {

// A pipe stays the kernel's; the board notes its ends so that poll() may answer for them.
int do_pipe(int *fds, int flags, bool two) {
    count_call(ck_pipe);
    const int r = two ? real.pipe2(fds, flags) : real.pipe(fds);
    if (!active || r != 0) return r;
    // The mark makes a blocking read() pass the baton on while it waits, and makes close() of the
    // write end wait for a blocked reader.
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0 && fds[i] < fd_slots) fdpipe[fds[i]] = 1;
    return r;
}

}  // namespace

extern "C" {

int open(const char *p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = va_mode(flags, ap);
    va_end(ap);
    return do_open(AT_FDCWD, p, flags, m, false);
}
// The real open() is used for both forms, so O_LARGEFILE carries the 64-bit meaning on 32-bit
// builds.
int open64(const char *p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = va_mode(flags, ap);
    va_end(ap);
    return do_open(AT_FDCWD, p, flags | O_LARGEFILE, m, false);
}
// The `_2` names are what glibc's fortified headers call when an open has no mode argument, so 0
// is passed on.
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
    count_call(ck_close);
    // A later descriptor with this number must not be taken for the pidfd that was here.
    if (fd >= 0 && fd < fd_slots) fdpid[fd] = 0;
    // Named before the descriptor goes, for a signal at this close.
    char name[sizeof names[0]] = {};
    if (const char *n = fd_name(fd)) snprintf(name, sizeof name, "%s", n);
    // A program that closes all descriptors at start-up is told 0 for the board's own, as if the
    // close had worked.
    int r = is_own_fd(fd) ? 0 : close_answer(fd);  // the board's own stay open
    at_call(c_close, fd, name[0] ? name : nullptr);
    return r;
}

int pipe(int fds[2]) { return do_pipe(fds, 0, false); }
int pipe2(int fds[2], int flags) { return do_pipe(fds, flags, true); }

int dup(int fd) {
    count_call(ck_dup);
    int r = real.dup(fd);
    if (active && r >= 0 && r < fd_slots && fd >= 0 && fd < fd_slots) {
        // The kernel returns a number that was free, so unlike do_dup2() there is no earlier
        // mapping to drop.
        if (fdmap[fd]) map_fd(r, fdmap[fd] - 1);
        fdname[r] = fdname[fd];
    }
    return r;
}

int dup2(int fd, int nfd) { return do_dup2(fd, nfd, 0, false); }
int dup3(int fd, int nfd, int flags) { return do_dup2(fd, nfd, flags, true); }

int stat(const char *p, struct stat *st) { return path_call(p, real.stat.get(), st); }
int lstat(const char *p, struct stat *st) { return path_call(p, real.lstat.get(), st); }
int stat64(const char *p, struct stat64 *st) { return path_call(p, real.stat64.get(), st); }
int lstat64(const char *p, struct stat64 *st) { return path_call(p, real.lstat64.get(), st); }

int access(const char *p, int mode) {
    count_call(ck_access);
    Resolved r;
    resolve_path(p, r);
    if (const Fault *f = open_fault(p)) {
        errno = f->err;
        return -1;
    }
    return real.access(r.path, mode);
}

// Listing a directory changes nothing, so it is redirected but not traced.
DIR *opendir(const char *p) {
    Resolved r;
    resolve_path(p, r);
    if (const Fault *f = open_fault(p)) {
        errno = f->err;
        return nullptr;
    }
    return real.opendir(r.path);
}

int unlink(const char *p) {
    count_call(ck_unlink);
    int r = traced_path_call("unlink", p, real.unlink.get());
    // The signal is matched against the program's own name for the file, though the file removed
    // may be the run directory's copy.
    at_call(c_unlink, -1, p);
    return r;
}

int chdir(const char *p) {
    count_call(ck_chdir);
    // After a chdir to "/tmp" the process stands in the run directory's tmp, so relative names
    // land there too although resolve_path() leaves them plain.
    int r = traced_path_call("chdir", p, real.chdir.get());
    at_call(c_chdir, -1, p);
    return r;
}

// Both widths meet in do_lockf() as 64-bit lengths, which is narrowed again only for the real
// lockf().
int lockf(int fd, int cmd, off_t len) { return do_lockf(fd, cmd, int64_t(len), false); }
int lockf64(int fd, int cmd, off64_t len) { return do_lockf(fd, cmd, int64_t(len), true); }

#if __SIZEOF_LONG__ == 4
// 32-bit programs built with 64-bit time call these names; their buffer layout is left to the real
// function.
int __stat64_time64(const char *p, void *st) { return path_call(p, real.stat64t.get(), st); }
int __lstat64_time64(const char *p, void *st) { return path_call(p, real.lstat64t.get(), st); }
#endif

}  // extern "C"
