// SPDX-License-Identifier: MIT
// The baton: one process of the run acts at a time; the next is chosen by
// readiness, then by wake time, and timeline events are applied in between.
#include "board.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vb {

// Each pass either names a holder, finds nothing that can move, or applies one change and starts
// over, because that change may have made a process ready. Ready processes go first, in
// ready_order.
void schedule() {
    Board &b = B();
    for (;;) {
        if (b.over) {
            b.holder = 0;
            return;
        }
        int bc = b.nbarrier ? b.barrier[b.nbarrier - 1] : 0;
        // spawn_done keeps a run whose processes do not exist yet from counting as ended.
        if (bc && live_procs(bc) == 0 && b.spawn_done >= bc) {
            --b.nbarrier;
            trace_as("board", "board", "run %d ended", bc);
            continue;
        }
        Proc *r = nullptr, *s = nullptr;
        for (uint32_t i = 0; i < b.nprocs; ++i) {
            Proc &p = b.procs[i];
            // While a run is being waited for, processes of other commands get no turn.
            if (bc && p.cmd != bc) continue;
            if (p.state == p_ready && (!r || p.ready_order < r->ready_order)) r = &p;
            if (p.state == p_sleeping && (!s || p.wake < s->wake || (p.wake == s->wake && p.order < s->order))) s = &p;
        }
        if (r) {
            b.holder = r->pid;
            return;
        }
        const Event *e = b.cursor < b.nevents ? &b.events[b.cursor] : nullptr;
        const uint64_t bounce = next_train_change();
        const uint64_t next = e && e->t < bounce ? e->t : bounce;
        // Strictly earlier: with a wake and an event both at 5 ms, the event is applied first.
        if (s && s->wake < next) {
            if (s->wake > b.clock) b.clock = s->wake;
            b.holder = s->pid;
            return;
        }
        // A bouncing contact's change before the next event (ties: the event, in file order).
        if (s && bounce != UINT64_MAX && (!e || bounce < e->t)) {
            if (bounce > b.clock) b.clock = bounce;
            apply_train_change();
            continue;
        }
        // Events advance the clock only while some process sleeps; otherwise the baton stays free.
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
    // The process name may itself contain a parenthesis, so the state letter is looked for after
    // the last one.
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
    // A zombie still answers signal 0, hence the second test.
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
        // Marked blocked, the process is queued again by its next acquire().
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
    // A process already marked ready keeps its place in the queue.
    if (m->state == p_running || m->state == p_blocked) proc_make_ready(*m);
    unsigned back = 20;
    uint64_t last = real_ns();
    while (b.holder != m->pid) {
        if (b.holder == 0 && !b.over) {
            schedule();
            continue;
        }
        // Drops each nested level of the lock, or no other process could pass the baton on;
        // relock() restores the depth.
        int d = unlock_all();
        real_sleep_us(back);
        relock(d);
        // Doubles from 20 and stops at 2560 microseconds, since 1280 is still below 2000.
        if (back < 2000) back *= 2;
        uint64_t now = real_ns();
        // These checks cost system calls, so they run about every 100 ms of real time.
        if (now - last > 100000000u) {
            last = now;
            check_holder_alive();
            check_barrier_timeout();
        }
    }
    m->state = p_running;
}

}  // namespace vb
