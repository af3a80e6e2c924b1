// SPDX-License-Identifier: MIT
// Processes and signals: fork labels children, exits and waits are recorded,
// signals inside the run are delivered by the board, others refused.
#include "preload.h"

using namespace vb;
using namespace vb::pl;

namespace vb::pl {

// Blocks signals, takes the board and writes the exit line, then leaves the process as p_exiting.
// Several ways out can reach this for one process, such as exit_hook and then _exit; exit_recorded
// lets only the first one write.
void record_exit(int status) {
    Proc *m = me();
    if (!active || !m || m->exit_recorded) return;
    count_call(ck_exit);
    sigset_t all;
    sigfillset(&all);
    // The signals stay blocked on return, as the old mask is not kept: no handler of this thread
    // runs between the record and the real exit.
    real.sigprocmask(SIG_BLOCK, &all, nullptr);
    lock();
    acquire();
    end_wake();
    check_captures();
    check_page();
    for (int fd = 0; fd < fd_slots; ++fd)
        if (fdmap[fd]) check_stray(fd);
    // A parent gets only the low byte from wait, so the trace shows the same: 256 gives status 0,
    // -1 gives 255.
    trace("exit", "status %d", status & 0xff);
    m->exit_recorded = 1;
    release_devrefs(*m);
    m->state = p_exiting;
    // An exit may come from code that already holds the lock more than once. With the depth put at
    // 1, the one unlock below really releases the board, the same step fork takes.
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
    // Signal s takes bit s - 1, so that 1 to 64 fill the word exactly: SIGTERM, 15, is bit 14 or
    // 0x4000.
    for (int s = 1; s <= 64; ++s)
        if (sigismember(&cur, s) == 1) mask |= uint64_t(1) << (s - 1);
    m->sigmask = mask;
}

// Signals ignored from the start (inherited through exec, as under nohup): the board delivers
// them to nobody.
void publish_ignored() {
    Proc *m = me();
    if (!m) return;
    for (int s = 1; s <= 64; ++s) {
        struct sigaction old {};
        if (real.sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) m->sigignored |= uint64_t(1) << (s - 1);
    }
}

}  // namespace vb::pl

namespace {

void publish_action(int sig, sighandler_t h) {
    Proc *m = me();
    if (!m || sig < 1 || sig > 64) return;
    uint64_t bit = uint64_t(1) << (sig - 1);
    // Both bits go first, so a signal is in at most one of the two masks. SIG_DFL leaves both
    // clear; a handler for SIGINT, 2, sets 0x2 in sighandled.
    m->sighandled &= ~bit;
    m->sigignored &= ~bit;
    if (h == SIG_IGN)
        m->sigignored |= bit;
    else if (h != SIG_DFL)
        m->sighandled |= bit;
}

pid_t do_wait(pid_t pid, int *status, int options, struct rusage *ru) {
    auto call = [&](int *st) {
        return ru || !real.waitpid ? real.wait4(pid, st, options, ru) : real.waitpid(pid, st, options);
    };
    int st = 0;
    count_call(ck_wait);
    if (!active || !me()) return call(status);
    // WNOHANG returns at once, so while_blocked is not needed. The lock is taken after the call
    // and only for a child that was reaped; 0 (none has ended) and -1 leave the board as it is.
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
    // A wait that may block goes through while_blocked. Its second function gets the call's result
    // and enters the ended child; a failed wait, -1, enters nothing.
    pid_t r = while_blocked([&] { return call(&st); },
                            [&](pid_t ended) {
                                if (ended > 0)
                                    if (Proc *p = proc_by_pid(ended)) proc_ended(*p, st);
                            });
    if (status) *status = st;
    return r;
}

}  // namespace

extern "C" {

pid_t fork(void) {
    if (!active || !me()) return real.fork();
    count_call(ck_fork);
    Guard g;
    if (const Fault *f = fault_find(f_fork)) {
        trace("proc", "fork -> %s (fault)", errno_name(f->err));
        errno = f->err;
        return -1;
    }
    check_page();
    Proc *m = me();
    char label[label_len + 16];
    // The first child of 1 is 1.1, the next 1.2. forks is raised only once a fork has succeeded,
    // so a failed one uses up no label.
    snprintf(label, sizeof label, "%s.%u", m->label, m->forks + 1);
    // The lock is let go in full across the real fork, since the child must take it to look for
    // its entry. Both sides put the saved depth back, so that Guard's release fits again.
    int depth = ctx.lock_depth;
    ctx.lock_depth = 1;
    unlock();
    pid_t pid = real.fork();
    int e = errno;
    if (pid == 0) {
        // The child waits until its parent has entered it in the board.
        memset(wake_calls, 0, sizeof wake_calls);  // its parent's wake
        ctx.self = -1;
        ctx.lock_depth = 0;
        lock();
        int32_t self = getpid();
        Proc *p = proc_by_pid(self);
        // Up to 1000 tries 1 ms apart, about a second; unlocking in between lets the parent reach
        // proc_register.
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
            // Without an entry the child runs on outside the board: calls that test active go
            // straight to the real ones.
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
    // What a forked process inherits is copied under the same lock as the registration, so a child
    // that finds its entry finds it complete.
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

// _exit runs no exit handlers, so the end is recorded here; if exit_hook has done it, record_exit
// returns at once.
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
    count_call(ck_getppid);
    if (active && fault_find(f_ppid1)) {
        Guard g;
        trace("proc", "getppid -> 1 (fault)");
        return 1;
    }
    return real.getppid();
}

pid_t setsid(void) {
    count_call(ck_setsid);
    if (!active || !me()) return real.setsid();
    Guard g;
    if (const Fault *f = fault_find(f_setsid)) {
        trace("proc", "setsid -> %s (fault)", errno_name(f->err));
        errno = f->err;
        return -1;
    }
    pid_t r = real.setsid();
    trace("proc", "setsid -> %s", r < 0 ? errno_name(errno) : "ok");
    return r;
}

namespace {

// A signal to `pid` by kill() or through a pidfd (`how`): delivered by the
// board inside the run, refused outside it, passed on for a process that
// has ended. The board is locked.
int signal_process(pid_t pid, int sig, const char *how, int (*send)(pid_t, int, int), int pidfd) {
    // 0 and negative numbers, which name process groups, are not looked up: kill(0, SIGTERM) ends
    // in EPERM below.
    Proc *t = pid > 0 ? proc_by_pid(pid) : nullptr;
    if (t && sig != 0 && t->state != p_dead && t->state != p_exiting) {
        deliver_signal(*t, sig, how);
        return 0;
    }
    if (sig != 0 && !t) {
        // The board never lets a run signal a process outside it.
        trace("fault", "%s %d %s: not a process of this run", how, int(pid), signal_name(sig));
        errno = EPERM;
        return -1;
    }
    // Signal 0, a mere test for existence, and signals to an entry that is dead or exiting get the
    // system's own answer.
    int r = send(pid, sig, pidfd);
    if (sig != 0) trace("signal", "%s %d %s -> %s", how, int(pid), signal_name(sig), r == 0 ? "ok" : errno_name(errno));
    return r;
}

}  // namespace

int kill(pid_t pid, int sig) {
    count_call(ck_kill);
    if (!active || !me()) return real.kill(pid, sig);
    Guard g;
    return signal_process(
        pid, sig, "kill", [](pid_t p, int s, int) { return real.kill(p, s); }, -1);
}

// A pidfd pins a process of the run by its real number; the library keeps
// that number to deliver what is sent through it.
int pidfd_open(pid_t pid, unsigned flags) {
    count_call(ck_pidfd);
    if (!real.pidfd_open) {
        errno = ENOSYS;
        return -1;
    }
    if (!active || !me()) return real.pidfd_open(pid, flags);
    Guard g;
    if (const Fault *f = fault_find(f_pidfd)) {
        trace("signal", "pidfd_open %d -> %s (fault)", int(pid), errno_name(f->err));
        errno = f->err;
        return -1;
    }
    int fd = real.pidfd_open(pid, flags);
    // Only descriptors below fd_slots are remembered; pidfd_send_signal refuses a higher one with
    // EBADF.
    if (fd >= 0 && fd < fd_slots) fdpid[fd] = int32_t(pid);
    return fd;
}

int pidfd_send_signal(int fd, int sig, siginfo_t *info, unsigned flags) {
    count_call(ck_pidfd);
    if (!real.pidfd_send_signal) {
        errno = ENOSYS;
        return -1;
    }
    if (!active || !me()) return real.pidfd_send_signal(fd, sig, info, flags);
    Guard g;
    const pid_t pid = fd >= 0 && fd < fd_slots ? fdpid[fd] : 0;
    if (pid <= 0) {
        trace("fault", "pidfd_send_signal on descriptor %d: no pidfd of this run", fd);
        errno = EBADF;
        return -1;
    }
    return signal_process(
        pid, sig, "pidfd", [](pid_t, int s, int pfd) { return real.pidfd_send_signal(pfd, s, nullptr, 0); }, fd);
}

pid_t waitpid(pid_t pid, int *st, int options) { return do_wait(pid, st, options, nullptr); }
pid_t wait(int *st) { return do_wait(-1, st, 0, nullptr); }
pid_t wait4(pid_t pid, int *st, int options, struct rusage *ru) { return do_wait(pid, st, options, ru); }

int sigprocmask(int how, const sigset_t *set, sigset_t *old) {
    count_call(ck_sigprocmask);
    int r = real.sigprocmask(how, set, old);
    if (active && r == 0 && set) publish_mask();
    return r;
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
    count_call(ck_sigaction);
    int r = real.sigaction(sig, act, old);
    // For an SA_SIGINFO action sa_handler shares storage with sa_sigaction on Linux, so it too
    // counts as a handler.
    if (active && r == 0 && act) publish_action(sig, act->sa_handler);
    return r;
}

sighandler_t signal(int sig, sighandler_t h) {
    count_call(ck_sigaction);
    sighandler_t r = real.signal(sig, h);
    if (active && r != SIG_ERR) publish_action(sig, h);
    return r;
}

}  // extern "C"
