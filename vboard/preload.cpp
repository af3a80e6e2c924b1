// SPDX-License-Identifier: MIT
// libvboard.so: loaded with LD_PRELOAD in front of an unchanged program, it
// answers the C library calls that reach the Pi's devices, the fixed files
// and the clock, and passes every other call through.
#include "preload.h"

namespace vb::pl {

Real real;
bool active = false;
int8_t fdmap[fd_slots];
uint8_t fdname[fd_slots];
char names[32][96];
int nnames = 0;
char home_prefix[256];
size_t home_len = 0;
bool wrote_std = false;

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
