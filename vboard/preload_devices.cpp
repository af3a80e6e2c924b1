// SPDX-License-Identifier: MIT
// Devices: /dev/uinput, /dev/i2c-1 and /dev/mem open as real descriptors
// whose reads, writes, requests and mappings go to the board's models; the
// system log goes to the trace.
#include "preload.h"

#include <cstddef>
#include <sys/un.h>

#include <linux/gpio.h>

#include "notify.h"

using namespace vb;
using namespace vb::pl;

namespace vb::pl {

// Sysfs attributes opened by answer_open() get a device slot but have no node of their own, hence
// the fallback category.
const char *dev_cat(uint8_t kind) {
    const DevNode *n = node_of(kind);
    return n ? n->cat : "sysfs";
}

// Opens a backing file first, then takes a device slot, then ties the two with map_fd(). A failure
// on the way closes the descriptor again and returns -1 with errno set. `p` is the path the
// program used; `node.path` is the one in the table.
int dev_open(const DevNode &node, const char *p, int flags, mode_t mode) {
    static int serial = 0;
    const uint8_t kind = node.kind;
    // The backing file is named after the node, so the runner can name it.
    char backing[600];
    const char *slash = strrchr(node.path, '/');
    // The serial counts opens of any node in this process and the pid keeps processes apart: a
    // first open of /dev/i2c-1 in process 412 is backed by dev/i2c-1.412.1.
    snprintf(backing, sizeof backing, "%s/dev/%s.%d.%d", ctx.dir, slash ? slash + 1 : node.path, int(getpid()),
             ++serial);
    char ft[160];
    flag_text(flags, mode, ft, sizeof ft);
    // The backing file is opened read-write whatever access the program asked for, and of its
    // flags just O_CLOEXEC is kept. It starts empty, which check_stray() relies on.
    int fd = real.open(backing, O_RDWR | O_CREAT | O_TRUNC | (flags & O_CLOEXEC), 0600);
    if (fd < 0) return -1;
    // map_fd() ignores numbers from fd_slots up, so such a descriptor would bypass the models. It
    // is refused before a slot is taken.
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
    // From here dev_of(fd) finds the device; line_request_fd() depends on that when it
    // dereferences the result.
    map_fd(fd, idx);
    if (kind == d_gpiochip) {
        // The chip number is read from the end of the path: "/dev/gpiochip4" gives 4.
        ctx.b->devs[idx].chip = uint8_t(atoi(p + strlen("/dev/gpiochip")));
        trace(dev_cat(kind), "open %s %s -> fd %d", p, ft, fd);  // one category for several chips
    } else if (kind == d_gpioline) {
        trace(dev_cat(kind), "line request -> fd %d", fd);
    } else {
        trace(dev_cat(kind), "open %s -> fd %d", ft, fd);
    }
    return fd;
}

// Bytes that reached a device's backing file went around write(): through
// stdio or a copy of a standard stream.
void check_stray(int fd) {
    Dev *d = dev_of(fd);
    const DevNode *node = d ? node_of(d->kind) : nullptr;
    // A device without a node sits on a redirected sysfs file opened by path, where a size above
    // zero is no sign of stray bytes.
    if (!node) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        trace("fault", "%lld bytes reached %s fd %d without passing write()", (long long)st.st_size, node->path, fd);
        // Emptying the file keeps a later check from reporting the same bytes twice. A failure
        // here is ignored.
        if (ftruncate(fd, 0) != 0) {
        }
    }
}

}  // namespace vb::pl

namespace {

// ---- syslog ----

void do_vsyslog(int pri, const char *fmt, va_list ap) {
    // The format may contain %m, which prints errno, so the value is saved before the calls below
    // can change it.
    int e = errno;
    count_call(ck_syslog);
    if (!active || !me()) return;
    Guard g;
    char msg[1024];
    errno = e;  // for %m
    vsnprintf(msg, sizeof msg, fmt, ap);
    char line[1200];
    // A nonzero length means there is a copy for standard error. It goes through vb_write() rather
    // than write(), so it is neither counted as a write by the program nor followed by at_call().
    if (size_t n = log_message(*me(), pri, msg, line, sizeof line)) {
        vb_write(2, line, n);
        wrote_std = true;
    }
}

}  // namespace

namespace vb::pl {

// ---- the write path, shared with the LOG_PERROR copy ----

ssize_t vb_write(int fd, const void *buf, size_t n) {
    Dev *d = dev_of(fd);
    // Descriptors that carry no device go straight to the kernel.
    if (!d) return real.write(fd, buf, n);
    Guard g;
    const DevNode *node = node_of(d->kind);
    if (!node) return ssize_t(c_result(sysfs_write(*d, buf, n)));
    // Models answer with a byte count or a negated errno; a node without a write handler refuses
    // with EINVAL.
    long r = node->write ? node->write(*d, buf, n) : -EINVAL;
    // Whatever is armed for this node fires after the model has answered, on failure too. The
    // result waits in `r` and is converted last.
    fire_armed(node->fire_write);
    return ssize_t(c_result(r));
}

}  // namespace vb::pl

namespace {
// A line request the chip accepted gets its own descriptor, as the kernel's anonymous inode.
long line_request_fd(const Dev &chip, void *argp) {
    auto *req = static_cast<gpio_v2_line_request *>(argp);
    const DevNode *line = node_of(d_gpioline);
    const int fd = line ? dev_open(*line, line->path, O_RDWR | O_CLOEXEC, 0) : -1;
    if (fd < 0) return -errno;
    // The line device is set up before its number is handed out in `req->fd`; the request itself
    // then answers 0.
    gpioline_setup(*dev_of(fd), chip, *req);
    req->fd = fd;
    return 0;
}

// The GPIO block as a board maps it: /dev/mem at the model's address, /dev/gpiomem at 0.
long block_offset_error(const Dev &d, int64_t off, size_t len) {
    const PiBoard &pi = B().pi;
    // The expected offset is 0 for /dev/gpiomem, the model's own address when a board model is
    // set, and gpio_phys when none is.
    const uint64_t want = d.kind == d_gpiomem ? 0 : pi.model != pi_none ? pi.block_phys : gpio_phys;
    // An address of 0 means the model has no such block. Without this test a /dev/mem mapping at
    // offset 0 would match `want` and pass.
    if (d.kind == d_mem && pi.model != pi_none && want == 0) {
        trace("fault", "/dev/mem: this board has no BCM2835 GPIO block; its registers are not GPLEV0");
        return -EINVAL;
    }
    // Lengths from 1 to 4096 pass, since answer_mmap() maps a single page whatever was asked: 4096
    // is accepted, 4097 gives EINVAL.
    if (uint64_t(off) != want || len == 0 || len > 4096) {
        trace("fault", "%s: only the GPIO block at 0x%llx, 4096 bytes, is modelled",
              d.kind == d_gpiomem ? "/dev/gpiomem" : "/dev/mem", (unsigned long long)want);
        return -EINVAL;
    }
    if (d.kind == d_mem && pi.mem_refused) return -EPERM;  // the pin controller claims it: IO_STRICT_DEVMEM
    return 0;
}

int answer_ioctl(int fd, unsigned long req, void *argp, bool t64) {
    Dev *d = dev_of(fd);
    if (!d) {
        // `t64` asks for the 64-bit time entry point; where the C library has none, plain ioctl()
        // serves.
        if (t64 && real.ioctl64) return real.ioctl64(fd, req, argp);
        return real.ioctl(fd, req, argp);
    }
    Guard g;
    unsigned long arg = reinterpret_cast<unsigned long>(argp);
    const DevNode *node = node_of(d->kind);
    long r;
    if (node && node->ioctl) {
        r = node->ioctl(*d, req, arg);
        // The chip's handler judges the request first, and a descriptor is made after it has
        // accepted. If that fails, its negated errno replaces the 0. This precedes fire_armed(),
        // so an armed event finds the line already open.
        if (r == 0 && d->kind == d_gpiochip && req == GPIO_V2_GET_LINE_IOCTL) r = line_request_fd(*d, argp);
        fire_armed(node->fire_ioctl);
    } else {
        trace(dev_cat(d->kind), "ioctl 0x%lx -> ENOTTY", req);
        r = -ENOTTY;
    }
    return int(c_result(r));
}

// The work sits in answer_ioctl() so that its Guard has ended before at_call() runs. The read,
// write, poll and mmap entry points are split the same way.
int do_ioctl(int fd, unsigned long req, void *argp, bool t64) {
    count_call(ck_ioctl);
    int r = answer_ioctl(fd, req, argp, t64);
    at_call(c_ioctl, fd);
    return r;
}

void *answer_mmap(void *addr, size_t len, int prot, int flags, int fd, int64_t off, bool big) {
    Dev *d = dev_of(fd);
    if (!d || (d->kind != d_mem && d->kind != d_gpiomem)) {
        if (big && real.mmap64) return real.mmap64(addr, len, prot, flags, fd, off);
        return real.mmap(addr, len, prot, flags, fd, off_t(off));
    }
    Guard g;
    char what[128];
    snprintf(what, sizeof what, "mmap 0x%llx %zu %s%s %s%s", (unsigned long long)off, len,
             prot & PROT_READ ? "PROT_READ" : "", prot & PROT_WRITE ? "|PROT_WRITE" : "",
             flags & MAP_SHARED ? "MAP_SHARED" : "MAP_PRIVATE", flags & MAP_FIXED ? "|MAP_FIXED" : "");
    const char *cat = dev_cat(d->kind);
    // An injected fault wins over the offset check, so it answers even for a mapping that would be
    // refused anyway.
    if (const Fault *f = fault_find(f_mmap)) {
        trace(cat, "%s -> %s (fault)", what, errno_name(f->err));
        errno = f->err;
        return MAP_FAILED;
    }
    if (long e = block_offset_error(*d, off, len)) {
        trace(cat, "%s -> %s", what, errno_name(int(-e)));
        errno = int(-e);
        return MAP_FAILED;
    }
    char path[512];
    snprintf(path, sizeof path, "%s/board", ctx.dir);
    int bfd = real.open(path, O_RDWR | O_CLOEXEC);
    void *m = MAP_FAILED;
    if (bfd >= 0) {
        // The program gets the page of the shared board file at page_offset; its own offset was
        // merely checked. The file must be open read-write for a shared writable mapping.
        m = real.mmap(addr, 4096, prot, flags, bfd, off_t(ctx.b->page_offset));
        // A mapping outlives its descriptor, so the file can be closed at once. errno is kept
        // across close() because the trace below names it.
        int e = errno;
        real.close(bfd);
        errno = e;
    }
    trace(cat, "%s -> %s", what, m == MAP_FAILED ? errno_name(errno) : "ok");
    return m;
}

// What poll() finds now on each descriptor; the number ready. `devs` gets the board devices polled.
int poll_scan(struct pollfd *fds, nfds_t n, uint32_t &devs) {
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
        pollfd &p = fds[i];
        p.revents = 0;
        // As in the kernel's poll(), a negative descriptor is skipped, with its revents left at 0.
        if (p.fd < 0) continue;
        if (Dev *d = dev_of(p.fd)) {
            p.revents = edges_revents(*d, p.events);
            // One bit per device slot: slot 3 sets 1u << 3, which is 8. The mask suits slots below
            // 32, and bits add up over repeated scans.
            devs |= 1u << unsigned(d - ctx.b->devs);
        } else {
            // A pipe of the program's is filled by the program itself (a signal handler): no
            // other process writes it while it sleeps, so what it holds now is the answer.
            if (p.fd >= fd_slots || !fdpipe[p.fd])
                trace("fault", "poll() on fd %d, which the board does not model: it never wakes the sleep", p.fd);
            // A zero time-out keeps the real poll() from blocking, since waiting is done in
            // virtual time. Working on a copy leaves revents at 0 if the call fails.
            pollfd q = p;
            if (real.poll(&q, 1, 0) > 0) p.revents = q.revents;
        }
        if (p.revents != 0) ++ready;
    }
    return ready;
}

// poll() in virtual time: a sleep that an edge on a polled device, a signal or the time-out ends.
int answer_poll(struct pollfd *fds, nfds_t n, int timeout) {
    if (!active || !me()) return real.poll(fds, n, timeout);
    Guard g;
    uint32_t devs = 0;
    int ready = poll_scan(fds, n, devs);
    if (ready > 0 || timeout == 0) return ready;
    end_wake();
    Proc *m = me();
    // A signal armed for the sleep is delivered before going to sleep, and the call ends as an
    // interrupted one.
    if (m->armed_sig && m->armed_at == during_sleep) {
        fire_armed(during_sleep);
        errno = EINTR;
        return -1;
    }
    check_page();
    // A pin armed for this sleep moves after the program's last look: the race poll() must catch.
    if (fire_armed_pins() && (ready = poll_scan(fds, n, devs)) > 0) return ready;
    Board &b = *ctx.b;
    // The clock counts nanoseconds and the time-out milliseconds: 20 ms at clock 5000000 gives a
    // target of 25000000. A negative time-out gets a date too far ahead to be reached.
    const uint64_t target = timeout < 0 ? UINT64_MAX / 2 : b.clock + uint64_t(timeout) * 1000000u;
    for (;;) {
        // The wake time, state and polled devices must be in place before schedule() passes
        // control on. An old interruption is cleared so that it cannot end this sleep.
        m->wake = target;
        m->state = p_sleeping;
        m->interrupted = 0;
        m->poll_devs = devs;
        schedule();
        acquire();
        m->poll_devs = 0;
        // An interruption takes precedence over descriptors that became ready meanwhile.
        if (m->interrupted) {
            m->interrupted = 0;
            errno = EINTR;
            return -1;
        }
        ready = poll_scan(fds, n, devs);
        // A wake before the target with nothing ready sleeps again. The target is absolute, so
        // such wakes do not lengthen the time-out; at the target the answer is 0.
        if (ready > 0 || b.clock >= target) return ready;
    }
}

int do_poll(struct pollfd *fds, nfds_t n, int timeout) {
    count_call(ck_poll);
    const int r = answer_poll(fds, n, timeout);
    at_call(c_poll, -1);
    return r;
}

void *do_mmap(void *addr, size_t len, int prot, int flags, int fd, int64_t off, bool big) {
    count_call(ck_mmap);
    void *m = answer_mmap(addr, len, prot, flags, fd, off, big);
    at_call(c_mmap, fd);
    return m;
}

ssize_t answer_read(int fd, void *buf, size_t n) {
    Dev *d = dev_of(fd);
    if (d && d->kind == d_gpio_value) {
        Guard g;
        // The level comes from the board; the backing file only keeps the offset.
        const off64_t at = real.lseek64(fd, 0, SEEK_CUR);
        const long r = edges_value_read(*d, buf, n, int64_t(at));
        if (r > 0) real.lseek64(fd, at + r, SEEK_SET);
        return ssize_t(c_result(r));
    }
    // A blocking read of a pipe of the program's waits for another of its
    // processes to write or close the other end.
    // The closer of its other end waits until this reader is ready again
    // (close_answer), so that no virtual time passes while it wakes.
    if (!d && active && me() && fd >= 0 && fd < fd_slots && fdpipe[fd] && !(fcntl(fd, F_GETFL) & O_NONBLOCK)) {
        struct stat st {};
        me()->pipe_read = fstat(fd, &st) == 0 ? uint32_t(st.st_ino) : 0;
        return while_blocked([&] { return real.read(fd, buf, n); }, [](ssize_t) { me()->pipe_read = 0; });
    }
    const DevNode *node = d ? node_of(d->kind) : nullptr;
    if (!node) return real.read(fd, buf, n);
    Guard g;
    long r = node->read ? node->read(*d, buf, n) : -EINVAL;
    fire_armed(node->fire_read);
    return ssize_t(c_result(r));
}

}  // namespace

namespace {

// Whether `addr` names the socket of $NOTIFY_SOCKET, a path or an abstract "@NAME".
bool is_notify_socket(const struct sockaddr *addr, socklen_t len) {
    const char *want = getenv("NOTIFY_SOCKET");
    // A length that ends at or before sun_path means an unnamed address, with no name to compare.
    if (!want || !addr || addr->sa_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path)) return false;
    const auto *un = reinterpret_cast<const sockaddr_un *>(addr);
    const size_t n = len - offsetof(sockaddr_un, sun_path);
    const size_t want_n = strlen(want);
    // An abstract name starts with a zero byte where the variable has '@', and its length is
    // exact: "@abc" needs n == 4 and compares the 3 bytes after the first.
    if (want[0] == '@') return n == want_n && un->sun_path[0] == 0 && memcmp(un->sun_path + 1, want + 1, n - 1) == 0;
    // A path may be passed with or without its terminating zero, so the bounded strnlen() decides
    // its length.
    return strnlen(un->sun_path, n) == want_n && memcmp(un->sun_path, want, want_n) == 0;
}

}  // namespace

extern "C" {

ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *addr, socklen_t len) {
    count_call(ck_sendto);
    // Datagrams for any other address, and calls without one, go out unchanged.
    if (!active || !me() || !is_notify_socket(addr, len)) return real.sendto(fd, buf, n, flags, addr, len);
    Guard g;
    return c_result(notify_datagram(static_cast<const char *>(buf), n));
}

ssize_t write(int fd, const void *buf, size_t n) {
    count_call(ck_write);
    ssize_t r = vb_write(fd, buf, n);
    at_call(c_write, fd);
    return r;
}

ssize_t read(int fd, void *buf, size_t n) {
    count_call(ck_read);
    ssize_t r = answer_read(fd, buf, n);
    at_call(c_read, fd);
    return r;
}

int ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    // An integer argument travels as a pointer too; answer_ioctl() turns it back into an unsigned
    // long for the handlers.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return do_ioctl(fd, req, arg, false);
}

int poll(struct pollfd *fds, nfds_t n, int timeout) { return do_poll(fds, n, timeout); }
// Fortified builds call this name in place of poll().
int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t) { return do_poll(fds, n, timeout); }

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    return do_mmap(addr, len, prot, flags, fd, int64_t(off), false);
}
void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) {
    return do_mmap(addr, len, prot, flags, fd, int64_t(off), true);
}

void openlog(const char *ident, int opt, int fac) {
    count_call(ck_syslog);
    if (!active || !me()) return;
    Guard g;
    log_open(*me(), ident, opt, fac);
}

int setlogmask(int mask) {
    count_call(ck_syslog);
    // 0xff has the bits of the eight syslog priorities set, the mask a process starts with.
    if (!active || !me()) return 0xff;
    Guard g;
    return log_set_mask(*me(), mask);
}

void closelog(void) {
    count_call(ck_syslog);
    if (!active || !me()) return;
    Guard g;
    log_close(*me());
}

void vsyslog(int pri, const char *fmt, va_list ap) { do_vsyslog(pri, fmt, ap); }
void syslog(int pri, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    do_vsyslog(pri, fmt, ap);
    va_end(ap);
}
// The fortified form adds a flag before the format, which is not used here.
void __syslog_chk(int pri, int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    do_vsyslog(pri, fmt, ap);
    va_end(ap);
}
void __vsyslog_chk(int pri, int, const char *fmt, va_list ap) { do_vsyslog(pri, fmt, ap); }

void perror(const char *s) {
    count_call(ck_perror);
    if (!active || !me()) {
        real.perror(s);
        return;
    }
    Guard g;
    real.perror(s);
    wrote_std = true;
}

#if __SIZEOF_LONG__ == 4
// 32-bit programs built with 64-bit time call this name for ioctl().
int __ioctl_time64(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return do_ioctl(fd, req, arg, true);
}
#endif

}  // extern "C"
