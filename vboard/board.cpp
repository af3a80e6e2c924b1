// SPDX-License-Identifier: MIT
// Board state shared by the runner and the preload library: the board file,
// its lock, the trace, the process table, captured output, and faults.
#include "board.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vb {

Ctx ctx;
// The pointers stay null until sys_default() or the preload library fills them, which must happen
// before attach(), trace() or real_ns() runs.
Sys sys;
void (*spawn_hook)(int cmd) = nullptr;

bool alive_state(uint8_t s) { return s == p_ready || s == p_running || s == p_sleeping || s == p_blocked; }

// Live until reaped: an exiting process still holds its descriptors.
bool live_state(uint8_t s) { return alive_state(s) || s == p_exiting; }

// Signal 1 maps to bit 0 and signal 15 to 1 << 14 = 0x4000. The range test also keeps the shift
// count below 64, beyond which the shift is undefined.
uint64_t bit64(int sig) { return sig >= 1 && sig <= 64 ? (uint64_t(1) << (sig - 1)) : 0; }

void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = sys.write(fd, p, n);
        // A write of 0 bytes ends the loop as well, since retrying it could spin for ever.
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        p += w;
        n -= size_t(w);
    }
}

namespace {

// Keeps errno, so callers trace between a call and their return.
void vtrace(const char *label, const char *cat, const char *fmt, va_list ap) {
    if (!ctx.b || ctx.tracefd < 0) return;
    const int saved = errno;
    char rest[1600];
    vsnprintf(rest, sizeof rest, fmt, ap);
    char line[2048];
    int n = snprintf(line, sizeof line, "%llu %s %s ", (unsigned long long)B().clock, label, cat);
    // The margin of 3 covers a two-byte escape plus the final newline: at n = 2044 an escape ends
    // at 2046 and the newline fills index 2046 of 2048. Backslashes are doubled so that a real
    // newline and a literal backslash followed by n stay distinct, and each record stays on one
    // line.
    for (const char *p = rest; *p && n < int(sizeof line) - 3; ++p) {
        if (*p == '\n') {
            line[n++] = '\\';
            line[n++] = 'n';
        } else if (*p == '\\') {
            line[n++] = '\\';
            line[n++] = '\\';
        } else {
            line[n++] = *p;
        }
    }
    line[n++] = '\n';
    write_all(ctx.tracefd, line, size_t(n));
    errno = saved;
}

}  // namespace

void sys_default() {
    sys.open = ::open;
    sys.close = ::close;
    sys.read = ::read;
    sys.write = ::write;
    sys.nanosleep = ::nanosleep;
    sys.clock_gettime = [](int c, struct timespec *ts) { return ::clock_gettime(clockid_t(c), ts); };
    sys.kill = ::kill;
    sys.sigprocmask = ::sigprocmask;
    sys.mmap = ::mmap;
    sys.unlink = ::unlink;
}

int open_high(const char *path, int flags) {
    int fd = sys.open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // This picks the lowest free descriptor from 900 up. If the process's descriptor limit is too
    // low for that, 100 is tried, and failing that the original descriptor is kept.
    int nfd = fcntl(fd, F_DUPFD_CLOEXEC, 900);
    if (nfd < 0) nfd = fcntl(fd, F_DUPFD_CLOEXEC, 100);
    if (nfd < 0) return fd;
    sys.close(fd);
    return nfd;
}

bool attach(const char *dir) {
    snprintf(ctx.dir, sizeof ctx.dir, "%s", dir);
    char path[512];
    snprintf(path, sizeof path, "%s/board", dir);
    int fd = sys.open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    void *m = sys.mmap(nullptr, board_file_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so nothing needs to stay open for the board itself.
    sys.close(fd);
    if (m == MAP_FAILED) return false;
    auto *b = static_cast<Board *>(m);
    // The size test catches a process whose build lays out Board differently. ctx.b is set only
    // after it, so trace() and me() stay inert when the file is rejected.
    if (b->magic != board_magic || b->size != sizeof(Board)) return false;
    ctx.b = b;
    ctx.page = reinterpret_cast<volatile uint32_t *>(static_cast<char *>(m) + page_file_offset());
    snprintf(path, sizeof path, "%s/lock", dir);
    ctx.lockfd = open_high(path, O_RDWR | O_CREAT);
    snprintf(path, sizeof path, "%s/trace", dir);
    ctx.tracefd = open_high(path, O_WRONLY | O_APPEND | O_CREAT);
    snprintf(path, sizeof path, "%s/stdout", dir);
    // The capture files are opened without O_CREAT and may be absent: the slot is then -1,
    // check_captures() skips it, and the result of attach() does not depend on it.
    ctx.capfd[0] = open_high(path, O_RDONLY);
    snprintf(path, sizeof path, "%s/stderr", dir);
    ctx.capfd[1] = open_high(path, O_RDONLY);
    return ctx.lockfd >= 0 && ctx.tracefd >= 0;
}

bool is_own_fd(int fd) {
    return fd >= 0 && (fd == ctx.lockfd || fd == ctx.tracefd || fd == ctx.capfd[0] || fd == ctx.capfd[1]);
}

void board_init(Board &b) {
    memset(&b, 0, sizeof b);
    b.magic = board_magic;
    b.size = sizeof(Board);
    b.page_offset = page_file_offset();
    b.next_cmd = 1;
    b.run_timeout_ms = 10000;
    // The zero left by memset would mean GPIO 0, so "no pin" has to be written out.
    for (auto &c : b.chips) c.int_pin[0] = c.int_pin[1] = -1;
    b.shadow[gplev0_word] = 0xFFFFFFFFu;
    b.shadow[gplev1_word] = 0x003FFFFFu;  // GPIO 32..53, pulled up
    b.levels = 0xFFFFFFFFu;
    pulls_fill(b.pi, false, b.shadow);
}

void lock() {
    // fcntl locks belong to the process and do not nest, so only the outermost call takes the lock
    // and inner ones just count. The zeroed l_start and l_len cover the whole file.
    if (ctx.lock_depth++ > 0 || ctx.lockfd < 0) return;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(ctx.lockfd, F_SETLKW, &fl) < 0 && errno == EINTR) {
    }
}

void unlock() {
    if (ctx.lock_depth <= 0 || --ctx.lock_depth > 0 || ctx.lockfd < 0) return;
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fcntl(ctx.lockfd, F_SETLK, &fl);
}

// Let others at the board while waiting, whatever the nesting.
int unlock_all() {
    int d = ctx.lock_depth;
    // Forcing the depth to 1 makes the single unlock() really release. From depth 3 it returns 3;
    // relock(3) then takes the lock once and puts the count back to 3.
    ctx.lock_depth = 1;
    unlock();
    return d;
}
void relock(int d) {
    lock();
    ctx.lock_depth = d;
}

uint64_t real_ns() {
    struct timespec ts {};
    sys.clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widening before the multiplication keeps the product from overflowing where tv_sec is 32
    // bits.
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void real_sleep_us(unsigned us) {
    struct timespec ts {};
    // tv_nsec must stay below one second, so 2500000 us becomes 2 s and 500000000 ns. A signal can
    // end the sleep early; the remainder is not slept.
    ts.tv_sec = us / 1000000;
    ts.tv_nsec = long(us % 1000000) * 1000;
    sys.nanosleep(&ts, nullptr);
}

Proc *me() {
    if (!ctx.b || ctx.self < 0) return nullptr;
    return &B().procs[ctx.self];
}

const char *self_label() {
    Proc *m = me();
    return m ? m->label : "board";
}

void trace(const char *cat, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtrace(self_label(), cat, fmt, ap);
    va_end(ap);
}

void trace_as(const char *label, const char *cat, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtrace(label, cat, fmt, ap);
    va_end(ap);
}

Proc *proc_by_pid(int32_t pid) {
    // Holder values 0 (nobody) and -1 (the runner) give null here, so b.holder can be passed in
    // directly. The scan ignores the state, so ended processes are found too.
    if (!ctx.b || pid <= 0) return nullptr;
    for (uint32_t i = 0; i < B().nprocs; ++i)
        if (B().procs[i].pid == pid) return &B().procs[i];
    return nullptr;
}

Proc *proc_by_label(const char *label) {
    for (uint32_t i = 0; i < B().nprocs; ++i)
        if (strcmp(B().procs[i].label, label) == 0) return &B().procs[i];
    return nullptr;
}

Proc *proc_register(int32_t pid, const char *label, uint8_t cmd, uint8_t state) {
    Board &b = B();
    if (b.nprocs >= uint32_t(max_procs)) return nullptr;
    Proc &p = b.procs[b.nprocs++];
    memset(&p, 0, sizeof p);
    p.pid = pid;
    p.cmd = cmd;
    p.state = state;
    p.order = ++b.order_counter;
    p.logmask = 0xff;
    p.logfac = 1 << 3;  // LOG_USER
    snprintf(p.label, sizeof p.label, "%s", label);
    // A process that starts ready also needs its place in the FIFO, which the state alone does not
    // give.
    if (state == p_ready) proc_make_ready(p);
    return &p;
}

void proc_make_ready(Proc &p) {
    p.state = p_ready;
    // Each call draws a new number, so a process made ready again goes behind those already
    // waiting.
    p.ready_order = ++B().ready_counter;
}

int live_procs(int cmd) {
    int n = 0;
    for (uint32_t i = 0; i < B().nprocs; ++i) {
        const Proc &p = B().procs[i];
        if ((cmd == 0 || p.cmd == cmd) && live_state(p.state)) ++n;
    }
    return n;
}

void release_devrefs(Proc &p) {
    for (int i = 0; i < max_devs; ++i) {
        if (p.devrefs[i] == 0) continue;
        // Whatever its nonzero value, an entry gives up one reference. Clearing it makes a second
        // call do nothing.
        p.devrefs[i] = 0;
        dev_unref(i);
    }
}

void proc_ended(Proc &p, int status) {
    Board &b = B();
    if (p.state == p_dead) return;
    // Output is credited to the baton's holder, so the last lines must be traced before the exit
    // record and before the baton is dropped below.
    if (b.holder == p.pid) check_captures();
    if (!p.exit_recorded) {
        // -1 is no wait status and must be tested before the W macros decode it.
        if (status == -1)
            trace_as(p.label, "exit", "gone");
        else if (WIFEXITED(status))
            trace_as(p.label, "exit", "status %d", WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            trace_as(p.label, "exit", "killed %s%s", signal_name(WTERMSIG(status)), WCOREDUMP(status) ? " (core)" : "");
        p.exit_recorded = 1;
    }
    release_devrefs(p);
    p.state = p_dead;
    if (b.holder == p.pid) b.holder = 0;
}

void check_captures(bool final_flush) {
    if (!ctx.b) return;
    Board &b = B();
    Proc *h = proc_by_pid(b.holder);
    const char *label = h ? h->label : self_label();
    static const char *const cats[2] = {"stdout", "stderr"};
    for (int k = 0; k < 2; ++k) {
        int fd = ctx.capfd[k];
        if (fd < 0) continue;
        // Moving the file offset is harmless because the reads below use pread() at cap_off, which
        // lies in the shared board: whichever process checks next continues where the last one
        // stopped.
        off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0 || uint64_t(end) <= b.cap_off[k]) continue;
        char buf[8192];
        for (;;) {
            ssize_t n = pread(fd, buf, sizeof buf, off_t(b.cap_off[k]));
            if (n <= 0) break;
            size_t start = 0, used = 0;
            for (size_t i = 0; i < size_t(n); ++i) {
                if (buf[i] != '\n') continue;
                trace_as(label, cats[k], "%.*s", int(i - start), buf + start);
                start = used = i + 1;
            }
            if (used == 0 && size_t(n) == sizeof buf) {  // an endless line: cut it
                trace_as(label, cats[k], "%.*s", int(n), buf);
                used = size_t(n);
            }
            // With "ab\ncd" in the file, "ab" is traced and cap_off stops at 3, leaving "cd" for a
            // later check to trace whole. On the final flush no more will come, so "cd" is traced
            // with the mark and cap_off becomes 5.
            if (final_flush && used < size_t(n) && uint64_t(n) + b.cap_off[k] >= uint64_t(end)) {
                trace_as(label, cats[k], "%.*s [no newline]", int(size_t(n) - used), buf + used);
                used = size_t(n);
            }
            b.cap_off[k] += used;
            // With nothing used, another read would return the same partial line for ever.
            if (used == 0 || b.cap_off[k] >= uint64_t(end)) break;
        }
    }
}

// ---- faults ----

const Fault *fault_find(uint8_t kind, int arg, const char *path) {
    if (!ctx.b) return nullptr;
    for (int i = 0; i < B().nfaults; ++i) {
        const Fault &f = B().faults[i];
        if (f.kind != kind) continue;
        if (path && strcmp(f.path, path) != 0) continue;
        // A negative value on either side matches anything: a fault for 0x20 is skipped when asked
        // about 0x21 but found when asked with -1. The first match in table order wins.
        if (f.arg >= 0 && arg >= 0 && f.arg != arg) continue;
        return &f;
    }
    return nullptr;
}

}  // namespace vb
