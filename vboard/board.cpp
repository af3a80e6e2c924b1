// SPDX-License-Identifier: MIT
// Board state shared by the runner and the preload library: the baton that
// lets one process of the run act at a time, the virtual clock and its
// timeline, GPIO levels, and the uinput, i2c-dev and sysfs models.
#include "board.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vb {

Ctx ctx;
Sys sys;
void (*spawn_hook)(int cmd) = nullptr;

namespace {

Board &B() { return *ctx.b; }

bool alive_state(uint8_t s) {
    return s == p_ready || s == p_running || s == p_sleeping || s == p_blocked;
}

// Live until reaped: an exiting process still holds its descriptors.
bool live_state(uint8_t s) { return alive_state(s) || s == p_exiting; }

uint64_t bit64(int sig) { return sig >= 1 && sig <= 64 ? (uint64_t(1) << (sig - 1)) : 0; }

void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = sys.write(fd, p, n);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        p += w;
        n -= size_t(w);
    }
}

void vtrace(const char *label, const char *cat, const char *fmt, va_list ap) {
    if (!ctx.b || ctx.tracefd < 0) return;
    char rest[1600];
    vsnprintf(rest, sizeof rest, fmt, ap);
    char line[2048];
    int n = snprintf(line, sizeof line, "%llu %s %s ", (unsigned long long)B().clock, label, cat);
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
}

void apply_event(const Event &e);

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
}

int open_high(const char *path, int flags) {
    int fd = sys.open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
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
    sys.close(fd);
    if (m == MAP_FAILED) return false;
    auto *b = static_cast<Board *>(m);
    if (b->magic != board_magic || b->size != sizeof(Board)) return false;
    ctx.b = b;
    ctx.page = reinterpret_cast<volatile uint32_t *>(static_cast<char *>(m) + page_file_offset());
    snprintf(path, sizeof path, "%s/lock", dir);
    ctx.lockfd = open_high(path, O_RDWR | O_CREAT);
    snprintf(path, sizeof path, "%s/trace", dir);
    ctx.tracefd = open_high(path, O_WRONLY | O_APPEND | O_CREAT);
    snprintf(path, sizeof path, "%s/stdout", dir);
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
    for (auto &c : b.chips)
        c.int_pin[0] = c.int_pin[1] = -1;
    b.shadow[gplev0_word] = 0xFFFFFFFFu;
    b.shadow[gplev1_word] = 0x003FFFFFu;  // GPIO 32..53, pulled up
    b.levels = 0xFFFFFFFFu;
}

void lock() {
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

namespace {
// Let others at the board while waiting, whatever the nesting.
int unlock_all() {
    int d = ctx.lock_depth;
    ctx.lock_depth = 1;
    unlock();
    return d;
}
void relock(int d) {
    lock();
    ctx.lock_depth = d;
}
}  // namespace

uint64_t real_ns() {
    struct timespec ts {};
    sys.clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void real_sleep_us(unsigned us) {
    struct timespec ts {};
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
    if (!ctx.b || pid <= 0) return nullptr;
    for (uint32_t i = 0; i < B().nprocs; ++i)
        if (B().procs[i].pid == pid) return &B().procs[i];
    return nullptr;
}

namespace {
Proc *proc_by_label(const char *label) {
    for (uint32_t i = 0; i < B().nprocs; ++i)
        if (strcmp(B().procs[i].label, label) == 0) return &B().procs[i];
    return nullptr;
}
}  // namespace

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
    if (state == p_ready) proc_make_ready(p);
    return &p;
}

void proc_make_ready(Proc &p) {
    p.state = p_ready;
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
        p.devrefs[i] = 0;
        dev_unref(i);
    }
}

void proc_ended(Proc &p, int status) {
    Board &b = B();
    if (p.state == p_dead) return;
    if (b.holder == p.pid) check_captures();
    if (!p.exit_recorded) {
        if (status == -1)
            trace_as(p.label, "exit", "gone");
        else if (WIFEXITED(status))
            trace_as(p.label, "exit", "status %d", WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            trace_as(p.label, "exit", "killed %s%s", signal_name(WTERMSIG(status)),
                     WCOREDUMP(status) ? " (core)" : "");
        p.exit_recorded = 1;
    }
    release_devrefs(p);
    p.state = p_dead;
    if (b.holder == p.pid) b.holder = 0;
}

// ---- timeline and baton ----

void schedule() {
    Board &b = B();
    for (;;) {
        if (b.over) {
            b.holder = 0;
            return;
        }
        int bc = b.nbarrier ? b.barrier[b.nbarrier - 1] : 0;
        if (bc && live_procs(bc) == 0 && b.spawn_done >= bc) {
            --b.nbarrier;
            trace_as("board", "board", "run %d ended", bc);
            continue;
        }
        Proc *r = nullptr, *s = nullptr;
        for (uint32_t i = 0; i < b.nprocs; ++i) {
            Proc &p = b.procs[i];
            if (bc && p.cmd != bc) continue;
            if (p.state == p_ready && (!r || p.ready_order < r->ready_order)) r = &p;
            if (p.state == p_sleeping &&
                (!s || p.wake < s->wake || (p.wake == s->wake && p.order < s->order)))
                s = &p;
        }
        if (r) {
            b.holder = r->pid;
            return;
        }
        const Event *e = b.cursor < b.nevents ? &b.events[b.cursor] : nullptr;
        if (s && (!e || s->wake < e->t)) {
            if (s->wake > b.clock) b.clock = s->wake;
            b.holder = s->pid;
            return;
        }
        if (s && e) {
            if (e->t > b.clock) b.clock = e->t;
            ++b.cursor;
            apply_event(*e);
            continue;
        }
        b.holder = 0;
        return;
    }
}

namespace {

bool is_zombie(int pid) {
    char path[64], buf[256];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = sys.open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    ssize_t n = sys.read(fd, buf, sizeof buf - 1);
    sys.close(fd);
    if (n <= 0) return true;
    buf[n] = 0;
    const char *rp = strrchr(buf, ')');
    return rp && rp[1] == ' ' && (rp[2] == 'Z' || rp[2] == 'X');
}

void check_holder_alive() {
    Board &b = B();
    int32_t h = b.holder;
    if (h <= 0) return;
    Proc *p = proc_by_pid(h);
    if (!p || p->state == p_dead) {
        b.holder = 0;
        schedule();
        return;
    }
    if ((sys.kill(h, 0) < 0 && errno == ESRCH) || is_zombie(h)) {
        proc_ended(*p, -1);
        schedule();
    }
}

void check_barrier_timeout() {
    Board &b = B();
    if (!b.nbarrier) return;
    int top = b.nbarrier - 1;
    if (real_ns() - b.barrier_real[top] < uint64_t(b.run_timeout_ms) * 1000000u) return;
    int bc = b.barrier[top];
    trace_as("board", "fault", "run %d did not end within %u ms of real time", bc, b.run_timeout_ms);
    --b.nbarrier;
    Proc *h = proc_by_pid(b.holder);
    if (h && h->cmd == bc) {
        h->state = p_blocked;
        b.holder = 0;
    }
    if (b.holder == 0) schedule();
}

}  // namespace

void acquire() {
    Proc *m = me();
    if (!m) return;
    Board &b = B();
    if (b.holder == m->pid) {
        m->state = p_running;
        return;
    }
    if (m->state == p_running || m->state == p_blocked) proc_make_ready(*m);
    unsigned back = 20;
    uint64_t last = real_ns();
    while (b.holder != m->pid) {
        if (b.holder == 0 && !b.over) {
            schedule();
            continue;
        }
        int d = unlock_all();
        real_sleep_us(back);
        relock(d);
        if (back < 2000) back *= 2;
        uint64_t now = real_ns();
        if (now - last > 100000000u) {
            last = now;
            check_holder_alive();
            check_barrier_timeout();
        }
    }
    m->state = p_running;
}

// ---- signals ----

void deliver_signal(Proc &p, int sig, const char *why) {
    trace("signal", "%s to %s (%s)", signal_name(sig), p.label, why);
    if (!live_state(p.state)) return;
    if (sig == SIGKILL) {
        if (&p != me()) {
            trace_as(p.label, "exit", "killed SIGKILL");
            p.exit_recorded = 1;
            release_devrefs(p);
            p.state = p_dead;
            if (B().holder == p.pid) B().holder = 0;
        }
        sys.kill(p.pid, sig);
        return;
    }
    sys.kill(p.pid, sig);
    if (p.state != p_sleeping || (p.sigmask & bit64(sig)) || (p.sigignored & bit64(sig))) return;
    bool default_ignore = sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH || sig == SIGCONT;
    if (default_ignore && !(p.sighandled & bit64(sig))) return;
    p.interrupted = 1;
    p.wake = B().clock;
}

void fire_armed(uint8_t at) {
    Proc *m = me();
    if (!m || !m->armed_sig || m->armed_at != at) return;
    int sig = m->armed_sig;
    m->armed_sig = 0;
    static const char *const names[] = {"now", "sleep", "uinput write", "i2c transaction"};
    char why[64];
    snprintf(why, sizeof why, "timeline, during %s", names[at & 3]);
    deliver_signal(*m, sig, why);
}

namespace {

Proc *signal_target(const Event &e) {
    Board &b = B();
    if (e.target[0]) {
        Proc *p = proc_by_label(e.target);
        return p && live_state(p->state) ? p : nullptr;
    }
    Proc *best = nullptr;
    for (uint32_t i = 0; i < b.nprocs; ++i) {
        Proc &p = b.procs[i];
        if (p.cmd == 1 && alive_state(p.state) && (!best || p.order > best->order)) best = &p;
    }
    return best;
}

void start_run(const Event &e) {
    Board &b = B();
    int k = int(++b.next_cmd);
    trace_as("board", "board", "run %d:%s%s", k, b.run_args[e.run][0] ? " " : "", b.run_args[e.run]);
    if (b.nbarrier < max_runs) {
        b.barrier[b.nbarrier] = uint8_t(k);
        b.barrier_real[b.nbarrier] = real_ns();
        ++b.nbarrier;
    }
    if (k < 16) b.cmd_run[k] = int8_t(e.run);
    b.spawn_request = k;
    if (spawn_hook) {
        spawn_hook(k);
        return;
    }
    sys.kill(b.runner_pid, SIGUSR1);
    uint64_t t0 = real_ns();
    while (b.spawn_done < k) {
        int d = unlock_all();
        real_sleep_us(200);
        relock(d);
        if (real_ns() - t0 > 5000000000u) {
            trace_as("board", "fault", "the runner did not start run %d", k);
            b.spawn_done = k;
        }
    }
}

void end_run() {
    Board &b = B();
    trace_as("board", "board", "end");
    Proc *self = me();
    bool self_live = false;
    for (uint32_t i = 0; i < b.nprocs; ++i) {
        Proc &p = b.procs[i];
        if (!live_state(p.state)) continue;
        if (!p.exit_recorded) trace_as(p.label, "exit", "ended");
        p.exit_recorded = 1;
        release_devrefs(p);
        p.state = p_dead;
        if (&p == self)
            self_live = true;
        else
            sys.kill(p.pid, SIGKILL);
    }
    b.over = 1;
    b.holder = 0;
    if (self_live) {
        check_page();
        ctx.lock_depth = 1;
        unlock();
        sys.kill(getpid(), SIGKILL);
    }
}

const char *port_pin_name(const Chip &c, int port, int pin, char *buf, size_t n) {
    if (c.type == ChipType::mcp23017)
        snprintf(buf, n, "%c%d", port ? 'B' : 'A', pin);
    else
        snprintf(buf, n, "%d", pin);
    return buf;
}

void apply_event(const Event &e) {
    Board &b = B();
    char pp[16];
    switch (e.kind) {
    case e_press:
    case e_release:
        if (e.kind == e_press)
            b.buttons |= 1u << e.pin;
        else
            b.buttons &= ~(1u << e.pin);
        trace_as("board", "board", "%s %d", e.kind == e_press ? "press" : "release", e.pin);
        recompute_levels();
        break;
    case e_xpress:
    case e_xrelease: {
        ChipSlot *s = chip_at(e.addr);
        if (!s) break;
        chip_set_pin(s->chip, e.port, e.pin, e.kind == e_xrelease);
        trace_as("board", "board", "%s 0x%02x %s", e.kind == e_xpress ? "press" : "release", e.addr,
                 port_pin_name(s->chip, e.port, e.pin, pp, sizeof pp));
        recompute_levels();
        break;
    }
    case e_nak:
    case e_ack: {
        ChipSlot *s = chip_at(e.addr);
        if (s) s->nak = e.kind == e_nak;
        trace_as("board", "board", "%s 0x%02x", e.kind == e_nak ? "nak" : "ack", e.addr);
        break;
    }
    case e_signal: {
        Proc *t = signal_target(e);
        if (!t) {
            trace_as("board", "signal", "%s: no such process%s%s", signal_name(e.sig),
                     e.target[0] ? " " : "", e.target);
            break;
        }
        if (e.during == during_now) {
            deliver_signal(*t, e.sig, "timeline");
        } else {
            static const char *const names[] = {"now", "sleep", "uinput write", "i2c transaction"};
            t->armed_sig = e.sig;
            t->armed_at = e.during;
            trace_as("board", "signal", "%s to %s armed for the next %s", signal_name(e.sig), t->label,
                     names[e.during & 3]);
        }
        break;
    }
    case e_run:
        start_run(e);
        break;
    case e_end:
        end_run();
        break;
    default:
        break;
    }
}

}  // namespace

void apply_initial_events() {
    Board &b = B();
    while (b.cursor < b.nevents) {
        const Event &e = b.events[b.cursor];
        bool pin = e.kind == e_press || e.kind == e_release || e.kind == e_xpress || e.kind == e_xrelease ||
                   e.kind == e_nak || e.kind == e_ack;
        if (e.t != 0 || !pin) break;
        ++b.cursor;
        apply_event(e);
    }
}

// ---- GPIO ----

ChipSlot *chip_at(int addr) {
    if (!ctx.b) return nullptr;
    for (int i = 0; i < B().nchips; ++i)
        if (B().chips[i].used && B().chips[i].chip.address == addr) return &B().chips[i];
    return nullptr;
}

void recompute_levels() {
    Board &b = B();
    uint32_t od_low = 0, pp_high = 0, pp_low = 0;
    for (int i = 0; i < b.nchips; ++i) {
        const ChipSlot &s = b.chips[i];
        if (!s.used) continue;
        int ports = s.chip.type == ChipType::mcp23017 ? 2 : 1;
        for (int port = 0; port < ports; ++port) {
            int pin = s.int_pin[port];
            if (pin < 0 || pin > 31) continue;
            bool high = chip_int_high(s.chip, port);
            if (chip_int_open_drain(s.chip)) {
                if (!high) od_low |= 1u << pin;
            } else if (high) {
                pp_high |= 1u << pin;
            } else {
                pp_low |= 1u << pin;
            }
        }
    }
    uint32_t lows = b.buttons | od_low | pp_low;
    uint32_t cont = pp_high & lows;
    uint32_t fresh = cont & ~b.contention;
    for (int pin = 0; pin < 32; ++pin)
        if (fresh & (1u << pin))
            trace_as("board", "fault", "GPIO %d: a push-pull INT output drives it high against a low", pin);
    b.contention = cont;
    b.levels = ~lows;
    b.shadow[gplev0_word] = b.levels;
    if (ctx.page) ctx.page[gplev0_word] = b.levels;
}

void check_page() {
    if (!ctx.b || !ctx.page) return;
    Board &b = B();
    int reported = 0;
    for (uint32_t i = 0; i < page_words; ++i) {
        uint32_t v = ctx.page[i];
        if (v == b.shadow[i]) continue;
        if (reported++ < 8)
            trace("fault", "write into the GPIO block: word %u (offset 0x%03x) = 0x%08x", i, i * 4, v);
        ctx.page[i] = b.shadow[i];
    }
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
            if (final_flush && used < size_t(n) && uint64_t(n) + b.cap_off[k] >= uint64_t(end)) {
                trace_as(label, cats[k], "%.*s [no newline]", int(size_t(n) - used), buf + used);
                used = size_t(n);
            }
            b.cap_off[k] += used;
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
        if (f.arg >= 0 && arg >= 0 && f.arg != arg) continue;
        return &f;
    }
    return nullptr;
}

// ---- devices ----

int dev_new(uint8_t kind) {
    Board &b = B();
    for (int i = 0; i < max_devs; ++i) {
        if (b.devs[i].kind != d_none) continue;
        memset(&b.devs[i], 0, sizeof b.devs[i]);
        b.devs[i].kind = kind;
        b.devs[i].pin = -1;
        if (kind == d_uinput) b.devs[i].number = uint8_t(++b.ndevs);
        return i;
    }
    return -1;
}

void dev_unref(int dev) {
    Board &b = B();
    if (dev < 0 || dev >= max_devs) return;
    for (uint32_t i = 0; i < b.nprocs; ++i)
        if (b.procs[i].devrefs[dev] && live_state(b.procs[i].state)) return;
    Dev &d = b.devs[dev];
    if (d.kind == d_uinput && d.created) uinput_release(d, "device removed: descriptor closed");
    d.kind = d_none;
}

// ---- uinput ----

namespace {

bool test_bit(const uint8_t *bits, unsigned n) { return bits[n / 8] & (1u << (n % 8)); }
void set_bit(uint8_t *bits, unsigned n) { bits[n / 8] = uint8_t(bits[n / 8] | (1u << (n % 8))); }
void clear_bit(uint8_t *bits, unsigned n) { bits[n / 8] = uint8_t(bits[n / 8] & ~(1u << (n % 8))); }

struct ReqInfo {
    unsigned long req;
    const char *name;
    uint8_t kind;
};

const ReqInfo ui_reqs[] = {
    {UI_SET_EVBIT, "UI_SET_EVBIT", r_evbit},     {UI_SET_KEYBIT, "UI_SET_KEYBIT", r_keybit},
    {UI_SET_RELBIT, "UI_SET_RELBIT", r_relbit},  {UI_SET_ABSBIT, "UI_SET_ABSBIT", r_otherbit},
    {UI_SET_MSCBIT, "UI_SET_MSCBIT", r_otherbit}, {UI_SET_LEDBIT, "UI_SET_LEDBIT", r_otherbit},
    {UI_SET_SNDBIT, "UI_SET_SNDBIT", r_otherbit}, {UI_SET_FFBIT, "UI_SET_FFBIT", r_otherbit},
    {UI_SET_SWBIT, "UI_SET_SWBIT", r_otherbit},   {UI_SET_PROPBIT, "UI_SET_PROPBIT", r_otherbit},
    {UI_DEV_CREATE, "UI_DEV_CREATE", r_create},  {UI_DEV_DESTROY, "UI_DEV_DESTROY", r_destroy},
};

long ui_fail(const char *name, unsigned long arg, bool has_arg, int err, const char *why) {
    if (has_arg)
        trace("uinput", "%s %lu -> %s%s", name, arg, errno_name(err), why);
    else
        trace("uinput", "%s -> %s%s", name, errno_name(err), why);
    return -err;
}

const char *outcome_pass = "pass";

// The input core's filter (input_get_disposition) for one event.
const char *filter_event(Dev &d, unsigned type, unsigned code, int value) {
    if (type == EV_SYN) {
        if (code == SYN_REPORT) {
            if (d.frame == 0) return "empty";
            d.frame = 0;
            return "flush";
        }
        return outcome_pass;
    }
    if (type > EV_MAX || !(d.evbits & (1u << type))) return "undeclared";
    switch (type) {
    case EV_KEY:
        if (code > KEY_MAX || !test_bit(d.keybits, code)) return "undeclared";
        if (value == 2) return outcome_pass;
        if (test_bit(d.keys, code) == (value != 0)) return "same";
        if (value)
            set_bit(d.keys, code);
        else
            clear_bit(d.keys, code);
        return outcome_pass;
    case EV_REL:
        if (code > REL_MAX || !(d.relbits & (1u << code))) return "undeclared";
        if (value == 0) return "zero";
        return outcome_pass;
    case EV_MSC:
        if (code > 7 || !(d.mscbits[0] & (1u << code))) return "undeclared";
        return outcome_pass;
    case EV_REP:
        if (code > REP_MAX || value < 0) return "undeclared";
        return outcome_pass;
    default:
        return outcome_pass;
    }
}

}  // namespace

long uinput_ioctl(Dev &d, unsigned long req, unsigned long arg) {
    const ReqInfo *ri = nullptr;
    for (const auto &r : ui_reqs)
        if (r.req == req) ri = &r;
    if (!ri) {
        if (req == UI_GET_VERSION) {
            if (arg) *reinterpret_cast<unsigned int *>(arg) = 5;
            trace("uinput", "UI_GET_VERSION -> 5");
            return 0;
        }
        trace("fault", "uinput: request 0x%lx is not modelled", req);
        return ui_fail("request", req, true, EINVAL, "");
    }
    bool has_arg = ri->kind != r_create && ri->kind != r_destroy;
    uint32_t count = ++d.requests[ri->kind];
    for (int i = 0; i < B().nfaults; ++i) {
        const Fault &g = B().faults[i];
        if (g.kind == f_uinput && g.sel == ri->kind && (g.n == 0 || uint32_t(g.n) == count))
            return ui_fail(ri->name, arg, has_arg, g.err, " (fault)");
    }
    switch (ri->kind) {
    case r_evbit:
    case r_keybit:
    case r_relbit:
    case r_otherbit: {
        if (d.created) return ui_fail(ri->name, arg, true, EINVAL, " (device already created)");
        unsigned long max = ri->kind == r_evbit ? EV_MAX : ri->kind == r_keybit ? KEY_MAX
                          : ri->kind == r_relbit ? REL_MAX : 0x2ff;
        if (arg > max) return ui_fail(ri->name, arg, true, EINVAL, " (out of range)");
        if (ri->kind == r_evbit) d.evbits |= 1u << arg;
        if (ri->kind == r_keybit) set_bit(d.keybits, unsigned(arg));
        if (ri->kind == r_relbit) d.relbits |= 1u << arg;
        if (req == UI_SET_MSCBIT && arg < 8) d.mscbits[0] = uint8_t(d.mscbits[0] | (1u << arg));
        trace("uinput", "%s %lu", ri->name, arg);
        return 0;
    }
    case r_create:
        if (d.created) return ui_fail(ri->name, 0, false, EINVAL, " (already created)");
        if (!d.setup) return ui_fail(ri->name, 0, false, EINVAL, " (no device description)");
        d.created = 1;
        clear_bit(d.keybits, KEY_RESERVED);
        d.evbits |= 1u << EV_SYN;
        memset(d.keys, 0, sizeof d.keys);
        d.frame = 0;
        // input_estimate_events_per_packet() without multitouch or axes,
        // plus the two the core adds.
        d.max_vals = 1 + uint32_t(__builtin_popcount((d.evbits & (1u << EV_REL)) ? d.relbits : 0)) + 7 + 2;
        trace("uinput", "UI_DEV_CREATE \"%s\"", d.name);
        return 0;
    case r_destroy:
        trace("uinput", "UI_DEV_DESTROY");
        if (d.created) uinput_release(d, "device removed: UI_DEV_DESTROY");
        d.created = 0;
        d.setup = 0;
        return 0;
    default:
        return -EINVAL;
    }
}

long uinput_write(Dev &d, const void *buf, size_t n) {
    const size_t es = sizeof(struct input_event);
    if (!d.created) {
        uint32_t count = ++d.requests[r_setup];
        for (int i = 0; i < B().nfaults; ++i) {
            const Fault &g = B().faults[i];
            if (g.kind == f_uinput && g.sel == r_setup && (g.n == 0 || uint32_t(g.n) == count)) {
                trace("uinput", "write description -> %s (fault)", errno_name(g.err));
                return -g.err;
            }
        }
        if (n != sizeof(struct uinput_user_dev)) {
            trace("uinput", "write %zu bytes before UI_DEV_CREATE -> EINVAL (a description is %zu bytes)", n,
                  sizeof(struct uinput_user_dev));
            return -EINVAL;
        }
        const auto *u = static_cast<const struct uinput_user_dev *>(buf);
        if (!u->name[0]) {
            trace("uinput", "write description with an empty name -> EINVAL");
            return -EINVAL;
        }
        memset(d.name, 0, sizeof d.name);
        memcpy(d.name, u->name, strnlen(u->name, UINPUT_MAX_NAME_SIZE - 1));
        d.id[0] = u->id.bustype;
        d.id[1] = u->id.vendor;
        d.id[2] = u->id.product;
        d.id[3] = u->id.version;
        d.setup = 1;
        bool abs = false;
        for (int i = 0; i < ABS_CNT; ++i)
            if (u->absmax[i] || u->absmin[i] || u->absfuzz[i] || u->absflat[i]) abs = true;
        trace("uinput", "description \"%s\" bus 0x%x vendor 0x%x product 0x%x version 0x%x%s%s", d.name,
              d.id[0], d.id[1], d.id[2], d.id[3], u->ff_effects_max ? " ff" : "", abs ? " abs" : "");
        return long(n);
    }
    if (n == 0) return 0;
    if (n < es) {
        trace("uinput", "write %zu bytes -> EINVAL (an event is %zu bytes)", n, es);
        return -EINVAL;
    }
    const auto *ev = static_cast<const struct input_event *>(buf);
    ++d.writes;
    for (int i = 0; i < B().nfaults; ++i) {
        const Fault &g = B().faults[i];
        if (g.kind != f_write || d.writes <= uint32_t(g.n)) continue;
        if (g.sel == w_key && ev->type != EV_KEY) continue;
        if (g.sel == w_sync && ev->type != EV_SYN) continue;
        trace("uinput", "write %u %u %d -> %s (fault)", ev->type, ev->code, ev->value, errno_name(g.err));
        return -g.err;
    }
    size_t done = 0;
    while (done + es <= n) {
        const auto *e = reinterpret_cast<const struct input_event *>(static_cast<const char *>(buf) + done);
        const char *out = filter_event(d, e->type, e->code, e->value);
        trace("event", "%u %u %d %lld %lld %s", e->type, e->code, e->value, (long long)e->input_event_sec,
              (long long)e->input_event_usec, out);
        done += es;
        // A frame that fills the core's buffer is passed on without a SYN.
        if (out == outcome_pass && !(e->type == EV_SYN && e->code == SYN_REPORT) && ++d.frame >= d.max_vals - 2) {
            trace("event", "0 0 0 0 0 kernel-flush");
            d.frame = 0;
        }
    }
    if (done != n) trace("uinput", "write %zu bytes: %zu taken, the rest ignored", n, done);
    return long(done);
}

void uinput_release(Dev &d, const char *why) {
    trace("uinput", "%s", why);
    bool any = false;
    for (unsigned code = 0; code <= KEY_MAX; ++code) {
        if (!test_bit(d.keys, code)) continue;
        trace("event", "%u %u 0 0 0 kernel", unsigned(EV_KEY), code);
        clear_bit(d.keys, code);
        any = true;
    }
    // The core syncs after releasing held keys; without one a pending frame
    // never reaches a reader.
    if (any)
        trace("event", "0 0 0 0 0 kernel-flush");
    else if (d.frame)
        trace("uinput", "%u event(s) never reached a reader: no SYN_REPORT before the device went", d.frame);
    d.frame = 0;
}

// ---- i2c-dev ----

long i2c_ioctl(Dev &d, unsigned long req, unsigned long arg) {
    switch (req) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
        const char *name = req == I2C_SLAVE ? "I2C_SLAVE" : "I2C_SLAVE_FORCE";
        if (const Fault *f = fault_find(f_slave, int(arg & 0x3ff))) {
            trace("i2c", "%s 0x%02lx -> %s (fault)", name, arg, errno_name(f->err));
            return -f->err;
        }
        if (arg > 0x7f) {
            trace("i2c", "%s 0x%02lx -> EINVAL", name, arg);
            return -EINVAL;
        }
        d.slave = int16_t(arg);
        trace("i2c", "%s 0x%02lx", name, arg);
        return 0;
    }
    case I2C_FUNCS:
        if (arg) *reinterpret_cast<unsigned long *>(arg) = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL | I2C_FUNC_PROTOCOL_MANGLING;
        trace("i2c", "I2C_FUNCS");
        return 0;
    case I2C_RETRIES:
    case I2C_TIMEOUT:
        trace("i2c", "%s %lu", req == I2C_RETRIES ? "I2C_RETRIES" : "I2C_TIMEOUT", arg);
        return 0;
    default:
        trace("fault", "i2c: request 0x%lx is not modelled", req);
        trace("i2c", "request 0x%lx -> EINVAL", req);
        return -EINVAL;
    }
}

long i2c_transfer(Dev &d, bool rd, void *buf, size_t n) {
    if (n > 8192) n = 8192;
    int addr = d.slave;
    ChipSlot *s = chip_at(addr);
    auto *bytes = static_cast<uint8_t *>(buf);
    char hex[3 * 64 + 8];
    auto fmt = [&](void) {
        size_t k = 0;
        hex[0] = 0;
        for (size_t i = 0; i < n && i < 64; ++i) k += size_t(snprintf(hex + k, sizeof hex - k, " %02x", bytes[i]));
        if (n > 64) snprintf(hex + k, sizeof hex - k, " ...");
    };
    if (!s || s->nak || fault_find(f_nak, addr)) {
        if (rd) {
            trace("i2c", "0x%02x r %zu -> EREMOTEIO", addr, n);
        } else {
            fmt();
            trace("i2c", "0x%02x w%s -> EREMOTEIO", addr, hex);
        }
        return -EREMOTEIO;
    }
    uint8_t before = s->chip.bank_rewrites;
    if (rd) {
        chip_read(s->chip, bytes, n);
        fmt();
        trace("i2c", "0x%02x r%s", addr, hex);
    } else {
        fmt();
        chip_write(s->chip, bytes, n);
        trace("i2c", "0x%02x w%s", addr, hex);
    }
    if (s->chip.bank_rewrites != before)
        trace("fault", "0x%02x: IOCON rewritten with a different BANK within one transfer", addr);
    recompute_levels();
    return long(n);
}

// ---- sysfs ----

namespace {

bool parse_sysfs_long(const char *s, size_t n, long *out) {
    char buf[32];
    if (n == 0 || n >= sizeof buf) return false;
    memcpy(buf, s, n);
    buf[n] = 0;
    if (buf[n - 1] == '\n') buf[--n] = 0;
    if (n == 0) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(buf, &end, 0);
    if (errno || *end) return false;
    *out = v;
    return true;
}

bool sysfs_streq(const char *s, size_t n, const char *word) {
    size_t w = strlen(word);
    if (n == w + 1 && s[w] == '\n') n = w;
    return n == w && memcmp(s, word, w) == 0;
}

void printable(const void *buf, size_t n, char *out, size_t cap) {
    size_t k = 0;
    const auto *p = static_cast<const unsigned char *>(buf);
    for (size_t i = 0; i < n && k + 5 < cap; ++i) {
        if (p[i] == '\n')
            k += size_t(snprintf(out + k, cap - k, "\\n"));
        else if (p[i] < 0x20 || p[i] >= 0x7f)
            k += size_t(snprintf(out + k, cap - k, "\\x%02x", p[i]));
        else
            out[k++] = char(p[i]);
    }
    out[k] = 0;
}

}  // namespace

long sysfs_write(Dev &d, const void *buf, size_t n) {
    Board &b = B();
    char text[128];
    printable(buf, n, text, sizeof text);
    const char *s = static_cast<const char *>(buf);
    if (d.kind == d_export || d.kind == d_unexport) {
        const char *name = d.kind == d_export ? "export" : "unexport";
        long num = 0;
        if (!parse_sysfs_long(s, n, &num)) {
            trace("sysfs", "%s %s -> EINVAL", name, text);
            return -EINVAL;
        }
        long pin = num - b.gpio_base;
        if (pin < 0 || pin >= 54) {
            trace("sysfs", "%s %s -> EINVAL", name, text);
            return -EINVAL;
        }
        uint32_t &word = b.exported[pin / 32];
        uint32_t mask = 1u << (pin % 32);
        char dir[600], file[640];
        snprintf(dir, sizeof dir, "%s/sys/class/gpio/gpio%ld", ctx.dir, num);
        snprintf(file, sizeof file, "%s/direction", dir);
        if (d.kind == d_export) {
            if (word & mask) {
                trace("sysfs", "export %s -> EBUSY", text);
                return -EBUSY;
            }
            word |= mask;
            mkdir(dir, 0755);
            if (!fault_find(f_nodir, int(num))) {
                int fd = sys.open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    write_all(fd, "in\n", 3);
                    sys.close(fd);
                }
            }
            trace("sysfs", "export %s", text);
        } else {
            if (!(word & mask)) {
                trace("sysfs", "unexport %s -> EINVAL", text);
                return -EINVAL;
            }
            word &= ~mask;
            unlink(file);
            rmdir(dir);
            trace("sysfs", "unexport %s", text);
        }
        return long(n);
    }
    if (d.kind == d_direction) {
        static const char *const words[] = {"in", "out", "high", "low"};
        bool ok = false;
        for (const char *w : words) ok = ok || sysfs_streq(s, n, w);
        trace("sysfs", "gpio%d/direction %s%s", d.pin + b.gpio_base, text, ok ? "" : " -> EINVAL");
        return ok ? long(n) : -EINVAL;
    }
    trace("sysfs", "gpio%d write %s", d.pin + b.gpio_base, text);
    return long(n);
}

// ---- names ----

namespace {
struct Name {
    int v;
    const char *s;
};
const Name errnos[] = {
    {EPERM, "EPERM"},   {ENOENT, "ENOENT"},   {ESRCH, "ESRCH"},       {EINTR, "EINTR"},
    {EIO, "EIO"},       {ENXIO, "ENXIO"},     {EBADF, "EBADF"},       {EAGAIN, "EAGAIN"},
    {ENOMEM, "ENOMEM"}, {EACCES, "EACCES"},   {EFAULT, "EFAULT"},     {EBUSY, "EBUSY"},
    {EEXIST, "EEXIST"}, {ENODEV, "ENODEV"},   {ENOTDIR, "ENOTDIR"},   {EISDIR, "EISDIR"},
    {EINVAL, "EINVAL"}, {ENFILE, "ENFILE"},   {EMFILE, "EMFILE"},     {ENOTTY, "ENOTTY"},
    {ENOSPC, "ENOSPC"}, {EROFS, "EROFS"},     {ENOSYS, "ENOSYS"},     {ELOOP, "ELOOP"},
    {ETIMEDOUT, "ETIMEDOUT"}, {EREMOTEIO, "EREMOTEIO"}, {EOPNOTSUPP, "EOPNOTSUPP"},
    {ECHILD, "ECHILD"}, {EPIPE, "EPIPE"},     {ENAMETOOLONG, "ENAMETOOLONG"},
};
const Name signals[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"},
    {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
    {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},   {SIGWINCH, "SIGWINCH"},
};
}  // namespace

const char *errno_name(int e) {
    for (const auto &n : errnos)
        if (n.v == e) return n.s;
    static char buf[16];
    snprintf(buf, sizeof buf, "errno%d", e);
    return buf;
}

int errno_by_name(const char *s) {
    for (const auto &n : errnos)
        if (strcmp(n.s, s) == 0) return n.v;
    return 0;
}

const char *signal_name(int sig) {
    for (const auto &n : signals)
        if (n.v == sig) return n.s;
    static char buf[16];
    snprintf(buf, sizeof buf, "SIG%d", sig);
    return buf;
}

int signal_by_name(const char *s) {
    for (const auto &n : signals)
        if (strcmp(n.s, s) == 0 || strcmp(n.s + 3, s) == 0) return n.v;
    return 0;
}

}  // namespace vb
