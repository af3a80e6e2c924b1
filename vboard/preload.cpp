// SPDX-License-Identifier: MIT
// libvboard.so: loaded with LD_PRELOAD in front of an unchanged program, it
// answers the C library calls that reach the Pi's devices, the fixed files
// and the clock, and passes every other call through.
#include "preload.h"

using namespace vb;
using namespace vb::pl;

namespace vb::pl {

// Brings the library up before the program's main() and holds the state its wrappers share. The
// constructor resolves the real C calls, gives the board code its own pointers to them in `sys`,
// attaches to the directory in VBOARD_DIR and finds or registers this process. Only then does
// `active` go true; if an earlier step gives up it stays false, and dev_of() and Guard act as if
// there were no board.
Real real;
bool active = false;
int8_t fdmap[fd_slots];
uint8_t fdname[fd_slots];
uint8_t fdpipe[fd_slots];
int32_t fdpid[fd_slots];
char names[32][96];
int nnames = 0;
char home_prefix[256];
size_t home_len = 0;
bool wrote_std = false;
uint32_t wake_calls[ck_count];

void end_wake() {
    if (!active || ctx.self < 0) return;
    wakes_add(ctx.b->wakes, ctx.self, wake_calls);
    memset(wake_calls, 0, sizeof wake_calls);
}

void missing_symbol(const char *sym) {
    fprintf(stderr, "vboard: could not find the C library's %s\n", sym);
    abort();
}

// get() leaves a missing symbol null, so the run stops for it only when something calls it.
void resolve_all() {
#define VB_RESOLVE(member, symbol, ...) real.member.get();
    VB_CALLS(VB_RESOLVE)
#undef VB_RESOLVE
}

}  // namespace vb::pl

namespace {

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
    // The arguments are separated by NUL bytes: "/b/x/prog" and "-f" become "start prog -f".
    // snprintf() returns the length it wanted, so a cut line pushes k past the limit and ends the
    // loop.
    for (ssize_t i = ssize_t(strlen(a0)) + 1; i < n && k < sizeof line - 2;) {
        k += size_t(snprintf(line + k, sizeof line - k, " %s", buf + i));
        i += ssize_t(strlen(buf + i)) + 1;
    }
    trace("proc", "start %s", line);
}

__attribute__((constructor)) void vboard_init() {
    resolve_all();
    sys.open = real.open.get();
    sys.close = real.close.get();
    sys.read = real.read.get();
    sys.write = real.write.get();
    sys.nanosleep = real.nanosleep.get();
    sys.clock_gettime = reinterpret_cast<int (*)(int, struct timespec *)>(real.clock_gettime.get());
    sys.kill = real.kill.get();
    sys.sigprocmask = real.sigprocmask.get();
    sys.mmap = real.mmap.get();
    sys.unlink = real.unlink.get();

    const char *dir = getenv("VBOARD_DIR");
    if (!dir || !*dir || !attach(dir)) return;
    // Trailing slashes go ("/home/u/" becomes "/home/u") because starts() looks for the slash
    // after the prefix. With no usable value home_len stays 0 and no home is redirected.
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
    // Another process has up to 500 x 10 ms = 5 s to register this pid; the lock is dropped while
    // sleeping so that it can. After that the process registers itself, as "x3" when two are
    // known.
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
    publish_ignored();
    on_exit(exit_hook, nullptr);
}

}  // namespace
